#include "platform/helper_script.hpp"

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/process.hpp"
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

// Lines 3 and 4 of either script: CUR and NEW. A path that the script's text
// can carry is written into it; any other is named through the script's own
// location, since the script lies beside the executable under the
// executable's name followed by ".update_helper.bat". %~dp0 is the script's
// folder; a file name that cannot be written either is what %~dpn0 (the
// script's path without ".bat") is without its last extension
// (".update_helper").
std::pair<std::string, std::string> location_lines(std::string_view executable_path,
                                                   std::string_view new_build_path) {
  if (script_can_carry(executable_path) && script_can_carry(new_build_path)) {
    return {"set \"CUR=" + std::string(executable_path) + "\"",
            "set \"NEW=" + std::string(new_build_path) + "\""};
  }
  const std::size_t separator = executable_path.find_last_of("\\/");
  const std::string_view name =
      separator == std::string_view::npos ? executable_path : executable_path.substr(separator + 1);
  if (script_can_carry(name)) {
    return {"set \"CUR=%~dp0" + std::string(name) + "\"", "set \"NEW=%~dp0" + std::string(name) + ".new\""};
  }
  return {"for %%I in (\"%~dpn0\") do set \"CUR=%%~dpnI\"", "set \"NEW=%CUR%.new\""};
}

}  // namespace

bool script_can_carry(std::string_view path) {
  for (const char c : path) {
    // Beyond ASCII the command interpreter reads the byte in the console's
    // code page; a percent sign starts a variable's name.
    if (static_cast<unsigned char>(c) > 0x7F || c == '%') return false;
  }
  return true;
}

std::string helper_command_line(std::string_view script_path) {
  if (script_path.find_first_of("&<>()@^|") == std::string_view::npos) {
    return build_command_line({"cmd.exe", "/c", std::string(script_path)});
  }
  return "cmd.exe /c \"\"" + std::string(script_path) + "\"\"";
}

std::string helper_script_path(std::string_view executable_path) {
  return std::string(executable_path) + ".update_helper.bat";
}

std::string helper_script_text(std::string_view executable_path, std::string_view new_build_path,
                               unsigned long process_id) {
  const auto [current, next] = location_lines(executable_path, new_build_path);
  const std::string lines[] = {
      "@echo off",
      "setlocal",
      current,
      next,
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
  const auto [current, next] = location_lines(executable_path, new_build_path);
  const std::string lines[] = {
      "@echo off",
      "setlocal",
      current,
      next,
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
