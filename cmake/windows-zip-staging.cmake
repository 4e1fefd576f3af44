# Run by CPack before it zips (CPACK_PRE_BUILD_SCRIPTS): gives every staged file and folder one
# fixed time, SOURCE_DATE_EPOCH when set and 2000-01-01 otherwise, so the zip does not change
# with the time of the build.
set(epoch 946684800)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch $ENV{SOURCE_DATE_EPOCH})
endif()
foreach(staged IN LISTS CPACK_TEMPORARY_INSTALL_DIRECTORY)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true ${staged}/*)
  execute_process(COMMAND touch --no-dereference --date=@${epoch} ${staged} ${entries}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
