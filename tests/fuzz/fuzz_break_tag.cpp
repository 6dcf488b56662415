// Every break tag found lies inside the text, starts with "<break", ends with "/>", and its
// seconds are digits and dots; searching from each position finds a tag at or after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/tts_preprocess.h"

using namespace zorvi::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t from = 0;
  while (auto match = find_break_tag(text, from)) {
    if (match->begin < from || match->end <= match->begin || match->end > text.size()) std::abort();
    const std::string_view tag = text.substr(match->begin, match->end - match->begin);
    if (!tag.starts_with("<break") || !tag.ends_with("/>")) std::abort();
    if (match->seconds.empty()) std::abort();
    for (char c : match->seconds) {
      if (!(c == '.' || (c >= '0' && c <= '9'))) std::abort();
    }
    from = match->end;
  }
  return 0;
}
