#!/usr/bin/env bash
# Prints a TCP port that no one holds now: binds port 0 on every address, as a host will, and reads
# the number the system chose. perl comes with every Debian.
set -euo pipefail
exec perl -MIO::Socket::INET -e \
  'print IO::Socket::INET->new(Listen => 1, LocalAddr => "0.0.0.0", LocalPort => 0)->sockport'
