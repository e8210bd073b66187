// PluginWatch tells its owner when a plugin file may have changed, whatever a
// build or a checkout does to the way to it: a file rewritten or renamed onto its
// name, its folder removed and made again (a clean rebuild), a folder or a link on
// the way replaced (a checkout, a link retargeted). It watches, with inotify,
// every existing folder on each plugin's path as given and on the path its links
// lead to, and arms the watch again whenever one of them is made, removed or
// replaced. It only says when to look; the owner compares the files themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tamberline::host_detail {

class PluginWatch {
  public:
    // What the owner is asked to do. Look: a file may have changed, reload what
    // differs. Settle: the same, and say which files are missing; it comes once
    // the way to a file that was removed, or a folder made anew, has been quiet
    // for a moment, so that a linker removing its output before writing it again
    // is not taken for a file gone, nor a file half written into a new folder
    // before the folder was watched loaded.
    enum class Reason { Look, Settle };
    using Callback = std::function<void(Reason)>;

    // Starts watching `paths` (absolute) on a thread of its own, which calls
    // `changed`. Throws std::runtime_error when inotify cannot be set up.
    PluginWatch(std::vector<std::string> paths, Callback changed);
    // Stops (see stop).
    ~PluginWatch();

    PluginWatch(const PluginWatch&) = delete;
    PluginWatch& operator=(const PluginWatch&) = delete;

    // Returns once the thread has ended; a callback in progress finishes first.
    // Idempotent; not to be called from the callback.
    void stop();

  private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace tamberline::host_detail
