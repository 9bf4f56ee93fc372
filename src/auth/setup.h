// First-run set-up: creates the credential file from a short console dialogue.
//
// Runs once, on the start-up thread, before the server listens.
#pragma once

namespace auth {

// Returns at once when ".pass" exists in any form (stat following links
// succeeds). Otherwise prints, each as its own line on standard output,
// "Enter username: " (the name is read byte by byte from descriptor 0 up to a
// newline, the terminal left as it is), "Enter password: " and
// "Confirm password: " (each read with echo off, see setup.cpp), then writes
// ".pass" with mode 0600 as "user:hashpass(password, salt):salt" and returns.
// Ends the process with status 1 after printing one line on standard output:
// "Error generating salt"; the description of a failed read (the system's text,
// such as "inappropriate ioctl for device" when standard input is not a
// terminal, or "EOF" when input ended); "Passwords do not match"; or
// "Error writing to .pass file" (a partly written file is removed, so the next
// start asks again). Nothing goes to standard error.
void createpass();

}  // namespace auth
