// Fuzzes the framing of one control line: the bytes the reader thread hands to
// parse_command, and the character cut applied to texts that go back out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/command.hpp"
#include "control/message.hpp"
#include "json/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader never passes on more than one line's worth of bytes.
  if (size > control::kMaxLineBytes) return 0;
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  auto command = control::parse_command(line);
  if (command) {
    // What a handler may do with it: turn args back into JSON and answer.
    json::write(control::success_response(command->id, json::to_nlohmann(command->args)));
    json::write(control::failure_response(command->id, command->command));
  } else if (command.error().empty()) {
    std::abort();  // every refusal must say why
  }

  // The cut keeps a prefix of whole characters and never more than asked for.
  for (size_t count : {size_t{0}, size_t{1}, size / 3, control::kMaxErrorCharacters}) {
    const std::string_view kept = control::first_characters(line, count);
    if (kept.size() > line.size() || line.substr(0, kept.size()) != kept) std::abort();
    if (kept.size() < line.size() && kept.size() > 0 &&
        control::first_characters(line, count + 1).size() <= kept.size()) {
      std::abort();
    }
    if (count == 0 && !kept.empty()) std::abort();
  }
  return 0;
}
