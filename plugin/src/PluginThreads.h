// Which threads a plugin's code started and left running. A plugin is unloaded
// only when none of its code can still run; a thread it started and did not
// join in its module's shutdown may be running it, so that image stays mapped.
//
// How: while the host is in a plugin's lifecycle call (its module's creation,
// initialize, restoreState, saveState, shutdown and destruction), the calling
// thread bears a name unique to the image. A thread started meanwhile inherits
// its creator's name, and so do the threads it starts in turn; at unload, a
// thread of the process still bearing the name is one the plugin left running.
//
// Limits: a thread started in a request, a tick or a message handler (calls
// not marked, to keep them cheap) is not seen; nor one that renames itself, nor
// one another library's thread starts on the plugin's behalf. Internal to the
// plugin library.
#pragma once

#include <cstddef>
#include <string>

namespace tamberline::details {

// A name no other image bears: at most 15 characters, as Linux keeps them.
std::string newThreadMark();

// Names the calling thread `mark` for its lifetime, then gives it its name back.
class ThreadMarkScope {
  public:
    explicit ThreadMarkScope(const std::string* mark);
    ~ThreadMarkScope();
    ThreadMarkScope(const ThreadMarkScope&) = delete;
    ThreadMarkScope& operator=(const ThreadMarkScope&) = delete;

  private:
    bool marked = false;
    char previousName[16] = {};
};

// The threads of this process bearing `mark` now.
size_t threadsMarked(const std::string& mark);

}  // namespace tamberline::details
