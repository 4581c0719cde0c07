// Operating-system services for processes, time and the program itself.
// Implemented per platform under src/platform/os.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellumtide {

// Starts program with the command line program + " " + params (split at
// blanks, nothing quoted). The program is looked up in the running program's
// folder, the working folder, then PATH. True when the process was created;
// never waits, logs or raises.
bool LaunchProcess(const std::string& program, const std::string& params);
// LaunchProcess of program without parameters, for the game that install
// mode starts. POSIX, when running as root under pkexec: the program runs as
// the user who ran pkexec (that user's uid, gid and groups; HOME, USER,
// LOGNAME and SHELL from the user database, a plain PATH, and of desktopEnv
// only the "NAME=value" words of the desktop session's variables), and is
// not started at all when that cannot be done. Never as root for someone
// else.
bool LaunchGame(const std::string& program,
                const std::vector<std::string>& desktopEnv);
// Milliseconds since system start, wrapping at 32 bits.
std::uint32_t TickCount();
// The platform's millisecond timer behind ClockMs, wrapping at 32 bits.
std::uint32_t MsTimer();
// The kernel's id of the calling thread.
std::uint32_t CurrentThreadId();
// The platform's handle for the calling thread (pthread_self, or the
// pseudo-handle of GetCurrentThread); nothing reads it back.
std::uintptr_t CurrentThreadHandle();
// Load address of the program or library that holds the code at address;
// 0 when it is not known.
std::uintptr_t ModuleBase(std::uintptr_t address);
// The folder separator of the platform's paths: '/' or '\'.
extern const char PathDelim;
// Full path of the running executable.
std::string OwnExecutablePath();
// Local date and time in the locale's short forms ("ddddd t").
std::string ShortDateTime(std::int64_t unixSeconds);
// The locale's decimal separator.
char DecimalSeparator();
// Milliseconds since midnight UTC.
std::int64_t UtcMsOfDay();
// Pauses the calling thread.
void SleepMs(std::uint32_t ms);

// The program's arguments after its name, as main received them.
void SetProgramArgs(int argc, char** argv);
const std::vector<std::string>& ProgramArgs();

// Starts file through the shell. Verb "runas": with the rights needed to
// write the working folder (directly when the user can, otherwise through
// pkexec); "run": directly. file is resolved against the working folder.
// Results as the Windows shell's: above 32 success, 2 file not found,
// 5 access refused.
std::uint32_t ShellExecute(const std::string& verb, const std::string& file,
                           const std::string& params);
// False when "runas" could not give an installer the rights it needs: the
// working folder cannot be written and there is no way to ask for them.
bool CanInstallHere();

}  // namespace vellumtide
