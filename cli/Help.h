// What `q418 --help` prints: the usage line, the commands, the options, where
// the settings come from and the exit codes.
#pragma once

namespace q418::cli {

// Holds the whole help page as one string: the compiler joins the adjacent literals, so each line
// carries its own \n, and a line without it would run into the next. Columns are lined up with
// spaces by hand. The six names after --filter stand for its numbers by position, counted from 0:
// ISO is 0, System + Fct M is 3 and All is 5. Nothing here is derived from the parser in
// cli/Options.cpp or the exit constants in cli/Options.h, so a change to an option, a default or a
// code has to be made here as well.
inline constexpr const char* kHelp =
    "usage: q418 [OPTIONS] COMMAND [ARGS...]\n"
    "Manages the files of a Q418 controller over its serial line.\n"
    "\n"
    "Commands:\n"
    "  info                      version, memory size, free memory, number of files\n"
    "  ls                        list the files (NAME.EXT, a tab, the content text)\n"
    "  put FILE...               send PC files (stored under their names in upper case)\n"
    "  get NAME... [--to DIR]    fetch files into DIR (default: the current folder)\n"
    "  rm NAME...                delete files\n"
    "\n"
    "Options:\n"
    "  --port COMn|DEVICE        serial port: a number of the port map, or a device path\n"
    "  --baud RATE               line speed in bits per second\n"
    "  --log                     write the line's trace to Q418File.log when a transfer fails\n"
    "  --no-end-timeout-error    a missing end answer after a transfer is not a failure\n"
    "  --filter 0-5              ls: ISO, MultiStep, ISO + MultiStep, System + Fct M,\n"
    "                            Configuration, All (default: the settings file's)\n"
    "  --sort name|ext|content   ls: order of the listing\n"
    "  --desc                    ls: descending order\n"
    "  --no-verify               put: skip the listing that confirms each stored name\n"
    "  --overwrite               get: replace existing local files\n"
    "  --help                    show this text\n"
    "  --version                 show the program's version\n"
    "\n"
    "Settings (port, speed, filter, order, [Ports] map) come from Q418File.ini beside\n"
    "the executable when there is one, else from $XDG_CONFIG_HOME/q418/Q418File.ini\n"
    "(~/.config/q418/); the trace log goes beside that file's executable, or to\n"
    "$XDG_STATE_HOME/q418/Q418File.log (~/.local/state/q418/).\n"
    "\n"
    "Exit status: 0 done; the link's error code (1 time-out, 2 device answer, 3 transfer,\n"
    "4 port, 10 target exists, 11 no such file, 50 port failure); 64 bad arguments;\n"
    "70 other failure; 76 put sent but its name not found in the device's listing.\n";

}  // namespace q418::cli
