// Taking a shared object from a path that may be rewritten at any moment: the bytes
// are read into memory in one pass, checked to be a complete shared object for this
// machine, and written to a private copy that only the loader ever opens. Both the
// user-interface host and the module-plugin loader load through it; never
// installed. Every function is thread-safe (no shared state beyond errno and the
// loader's own error text).
#pragma once

#include <string>

namespace tamberline::shared_object {

// Reads the file at path, checks it and writes a private copy of it to a new file in
// the temporary directory ($TMPDIR, else /tmp), named after the file. Returns an
// empty text and the copy's path in copyPath, or the reason ("incomplete shared
// object: ...", "cannot open shared object file: ...") with nothing left on disk.
// Throws only std::bad_alloc.
std::string makePrivateCopy(const std::string& path, std::string& copyPath);

// The loader's pending error text (dlerror), or an empty text when it has none.
std::string takeLoaderError();

// text with every occurrence of from replaced by to: the loader names the private
// copy, a user knows the file by the path they gave.
std::string replaceAll(std::string text, const std::string& from, const std::string& to);

}  // namespace tamberline::shared_object
