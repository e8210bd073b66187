#include "tamberline/Error.h"

namespace tamberline {

// Defined here, so that the family's type information lives in the base library once.
Error::~Error() = default;
InvalidArgument::~InvalidArgument() = default;
RuntimeError::~RuntimeError() = default;

const char* describe(const Error& error) noexcept {
    const auto* standard = dynamic_cast<const std::exception*>(&error);
    return standard != nullptr ? standard->what() : "tamberline::Error";
}

}  // namespace tamberline
