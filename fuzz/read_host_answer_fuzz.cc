/*
 * Feeds arbitrary bytes to ReadHostAnswer, works out from the input alone which verdict is due,
 * and aborts on any difference.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "game/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ExactInput input(data, size);
  const std::string_view received = input.View();
  const HostAnswerRead read = ReadHostAnswer(received);

  // The last byte is the answer's zero byte when well-formed, and is dropped unseen.
  const std::string_view text = received.substr(0, received.empty() ? 0 : received.size() - 1);
  // Compares without the last byte on both sides, so a refusal text that ends in some other byte
  // still has to be read as a refusal. The acceptance below follows the same rule.
  const bool refusal =
      !received.empty() && text == RefusalAnswer.substr(0, RefusalAnswer.size() - 1);
  const bool acceptance =
      !received.empty() && text == AcceptanceAnswer.substr(0, AcceptanceAnswer.size() - 1);

  Require((read.verdict == AnswerVerdict::Refusal) == refusal, "Refusal exactly for its text");
  Require((read.verdict == AnswerVerdict::Acceptance) == acceptance,
          "Acceptance exactly for its text");
  if (received == RefusalAnswer) {
    Require(read.verdict == AnswerVerdict::Refusal, "the refusal answer is a refusal");
  }
  if (received == AcceptanceAnswer) {
    Require(read.verdict == AnswerVerdict::Acceptance, "the acceptance answer is an acceptance");
  }
  if (read.verdict == AnswerVerdict::Unexpected) {
    // The text is compared after the cut: an input "abc" must be reported as "ab", and a one-byte
    // input leaves nothing to report.
    Require(read.text == text, "Unexpected reports the input less its last byte");
  } else {
    Require(read.text.empty(), "only Unexpected carries text");
  }
  return 0;
}
