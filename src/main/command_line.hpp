#pragma once

#include <span>
#include <string>
#include <string_view>

namespace adapter {

// What the arguments after the program's name ask for: serving takes none.
enum class CommandLine { serve, help, version, misuse };

CommandLine read_command_line(std::span<const std::string_view> arguments);

// What --help prints: what the service is, how to run it, and every setting of the settings
// table with its default.
std::string help_text();
// What --version prints: the name and the version the build was made as.
std::string version_text();
// What a misuse prints on standard error, before the usage line: the first argument that is
// not understood.
std::string misuse_text(std::span<const std::string_view> arguments);

}  // namespace adapter
