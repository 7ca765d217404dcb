// What every vad subcommand shares: exit codes (sysexits.h), one-line failures, the default
// folders, and waiting for Ctrl-C or a termination request.
#pragma once

#include <sysexits.h>

#include <CLI/CLI.hpp>

#include <string>

// Prints "vad <command>: <message>" on stderr and returns `code`.
int Fail(const char* command, int code, const std::string& message);

// The plug-in folder of the audio server: <system root>/Library/Audio/Plug-Ins/HAL, the root
// being $PELKIN_SYSTEM_ROOT or the helper's default root (/var/lib/pelkines/root).
std::string DefaultPlugInFolder();
// Where the audio server host keeps its drivers' storage: $XDG_STATE_HOME/pelkines/audio-server.
std::string DefaultStateFolder();

// Catches SIGINT, SIGTERM and SIGHUP so that they can be waited for instead of ending the
// program. Call first thing in main.
void CatchStopSignals();
// Waits up to timeoutMs for one of them; the signal number, or 0 on time-out.
int WaitForStopSignal(unsigned timeoutMs);
// The same, returning 0 at once when `wakeFd` turns readable too (it is not read).
int WaitForStopSignalOrFd(unsigned timeoutMs, int wakeFd);

// The subcommands; each adds itself to `app` and stores its exit code in `exitCode`.
void AddAudioServerCommand(CLI::App& app, int& exitCode);
void AddRecordCommand(CLI::App& app, int& exitCode);
void AddVolumeCommand(CLI::App& app, int& exitCode);
void AddPropsCommand(CLI::App& app, int& exitCode);
void AddDemoCommand(CLI::App& app, int& exitCode);
void AddInstallCommand(CLI::App& app, int& exitCode);
