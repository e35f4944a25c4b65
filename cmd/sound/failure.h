// How every launcher step reports an error: the text that will be shown, or nothing when the
// step went well. Errors travel up as this value to the one place that shows them.
#pragma once
#include <optional>
#include <string>

namespace kelmaro {

using Failure = std::optional<std::string>;

}  // namespace kelmaro
