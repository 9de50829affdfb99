#include "platform/helper_script.hpp"

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/utf8.hpp"

namespace updater::platform {

namespace {

// Every line, the last one included, ends with a carriage return and a line
// feed, as the command interpreter expects.
template <std::size_t count>
std::string crlf_lines(const std::string (&lines)[count]) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

}  // namespace

std::string helper_script_path(std::string_view executable_path) {
  return std::string(executable_path) + ".update_helper.bat";
}

std::string helper_script_text(std::string_view executable_path, std::string_view new_build_path,
                               unsigned long process_id) {
  const std::string current(executable_path);
  const std::string next(new_build_path);
  const std::string lines[] = {
      "@echo off",
      "setlocal",
      "set \"CUR=" + current + "\"",
      "set \"NEW=" + next + "\"",
      "set \"PID=" + std::to_string(process_id) + "\"",
      "set /a TRIES=0",
      ":waitloop",
      "set /a TRIES+=1",
      "if %TRIES% GTR 100 goto giveup",
      "tasklist /FI \"PID eq %PID%\" 2^>nul | findstr /C:\"%PID%\" >nul",
      "if %ERRORLEVEL%==0 (",
      "  timeout /t 1 /nobreak >nul",
      "  goto waitloop",
      ")",
      "move /y \"%NEW%\" \"%CUR%\" >nul",
      "start \"\" \"%CUR%\"",
      "goto cleanup",
      ":giveup",
      ":cleanup",
      "(goto) 2>nul & del \"%~f0\"",
  };
  return crlf_lines(lines);
}

std::string wine_helper_script_text(std::string_view executable_path, std::string_view new_build_path) {
  const std::string current(executable_path);
  const std::string next(new_build_path);
  const std::string lines[] = {
      "@echo off",
      "setlocal",
      "set \"CUR=" + current + "\"",
      "set \"NEW=" + next + "\"",
      "set /a TRIES=0",
      ":waitloop",
      "set /a TRIES+=1",
      "if %TRIES% GTR 100 goto giveup",
      "move /y \"%NEW%\" \"%CUR%\" >nul 2>nul",
      "if errorlevel 1 (",
      "  ping -n 2 127.0.0.1 >nul",
      "  goto waitloop",
      ")",
      "start \"\" \"%CUR%\"",
      "goto cleanup",
      ":giveup",
      ":cleanup",
      "del \"%~f0\"",
  };
  return crlf_lines(lines);
}

void write_ascii_file(const std::string& path, std::string_view text) {
  const std::filesystem::path target = path_from_utf8(path);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) {
    const int error = errno != 0 ? errno : EIO;
    throw std::system_error(error, std::generic_category(), "Cannot create " + path);
  }
  // The command interpreter reads the script in the console's code page, so
  // anything beyond ASCII could name some other file. The file has been
  // created by now and stays empty.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 0x7F) {
      throw std::runtime_error("Cannot write " + path + ": the script holds a character outside ASCII");
    }
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw std::system_error(EIO, std::generic_category(), "Cannot write " + path);
}

}  // namespace updater::platform
