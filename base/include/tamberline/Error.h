// The family of tamberline's own exceptions. Each is derived from the standard
// exception a caller caught before it existed (std::regex_error for a topic pattern,
// std::runtime_error for a plugin, a manifest or a recording), so that existing catch
// clauses keep working, and from tamberline::Error as well, which catches every one
// of them:
//
//     try { ... } catch (const tamberline::Error& error) {
//         std::cerr << tamberline::describe(error) << '\n';
//     }
//
// The members: InvalidArgument and RuntimeError below (the bus's, the factory's,
// the console output's and the JSON depth check's refusals), LoggerExistsError and
// LogFileError (tamberline/Logging.h), TopicPatternError (tamberline/TopicPattern.h),
// PluginError and its ModuleStartError (tamberline/ModulePlugin.h,
// tamberline/ModuleStart.h), ManifestError (tamberline/Manifest.h), RecordingError
// and its JournalError (tamberline/Recording.h, tamberline/Journal.h). Each
// operation's comment names what it throws; the standard library's own exceptions
// (std::bad_alloc, std::system_error from the system, and the JSON library's type
// errors where a module reads a member of the wrong kind) are still thrown as they
// are.
#pragma once

#include <exception>
#include <stdexcept>

#include "tamberline/Export.h"

namespace tamberline {

// The base every exception of tamberline's own shares besides its standard one.
class TAMBERLINE_API Error {
  public:
    virtual ~Error();

  protected:
    // Only a member of the family makes one.
    Error() = default;
    // Copied with the exception it belongs to.
    Error(const Error&) = default;
    // Assigned with the exception it belongs to.
    Error& operator=(const Error&) = default;
};

// An argument or input tamberline refuses: a std::invalid_argument, as it was
// before the family existed, whose what() says what was refused.
class TAMBERLINE_API InvalidArgument : public std::invalid_argument, public Error {
  public:
    using std::invalid_argument::invalid_argument;
    ~InvalidArgument() override;
};

// An operation that cannot be done in the state things are in (nothing to pull, the
// router already torn down at exit): a std::runtime_error, as it was before.
class TAMBERLINE_API RuntimeError : public std::runtime_error, public Error {
  public:
    using std::runtime_error::runtime_error;
    ~RuntimeError() override;
};

// The text of `error` (its standard exception's what()). Throws nothing.
TAMBERLINE_API const char* describe(const Error& error) noexcept;

}  // namespace tamberline
