#include <stdexcept>

#include "platform/helper_script.hpp"
#include "platform/process.hpp"

namespace updater::platform {

bool start_self_update_helper(const std::string& executable_path, const std::string& new_build_path) {
  const std::string script = helper_script_path(executable_path);
  write_ascii_file(script, running_under_wine()
                               ? wine_helper_script_text(executable_path, new_build_path)
                               : helper_script_text(executable_path, new_build_path, current_process_id()));
  // Created with CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, inheriting no
  // handles and without waiting for it.
  const StartResult started = start_detached_command_line(helper_command_line(script));
  if (!started.started) throw std::runtime_error("Cannot start cmd.exe for " + script + ": " + started.error);
  return true;
}

}  // namespace updater::platform
