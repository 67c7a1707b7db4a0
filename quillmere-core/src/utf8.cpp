#include "quillmere/utf8.hpp"

#include "utf8_valid.hpp"

namespace quillmere {

bool is_valid_utf8(std::string_view s) { return detail::valid_utf8(s); }

}  // namespace quillmere
