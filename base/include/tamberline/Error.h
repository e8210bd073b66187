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
// The members: TopicPatternError (tamberline/TopicPattern.h), PluginError and its
// ModuleStartError (tamberline/ModulePlugin.h, tamberline/ModuleStart.h),
// ManifestError (tamberline/Manifest.h), RecordingError and its JournalError
// (tamberline/Recording.h, tamberline/Journal.h). Each operation's comment names
// what it throws; the standard library's own exceptions (std::bad_alloc, the JSON
// library's type errors for values of the wrong kind, std::invalid_argument for
// refused arguments) are still thrown as they are.
#pragma once

#include <exception>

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

// The text of `error` (its standard exception's what()). Throws nothing.
TAMBERLINE_API const char* describe(const Error& error) noexcept;

}  // namespace tamberline
