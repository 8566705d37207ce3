#!/usr/bin/env python3
"""Runs a command at a terminal of its own, as a person at it would.

usage: terminal_session.py [--prompt TEXT] [--interrupt-at TEXT] [--terminate-at TEXT]
                           [--hang-up-at TEXT] [--limit SECONDS] -- COMMAND...

The command gets a new pseudo-terminal as its controlling terminal, standard
input, output and error. Each time TEXT of --prompt is shown (a password
prompt), the password in the environment variable TVN_TERMINAL_PASSWORD is
typed (that variable is not passed on); once the text of --interrupt-at is
shown, Ctrl+C is typed once; once the text of --terminate-at is shown, the
command gets SIGTERM (after either, no password is typed); once the text of
--hang-up-at is shown, the terminal is closed, as a closed terminal window
does (SIGHUP). Everything the terminal showed is written to
standard output, then one line "prompts: N". The exit status is the command's
(128 + the signal that ended it). A command still running after --limit seconds
(300 by default) is killed with its process group, and the status is 124.
"""

import os
import pty
import select
import signal
import sys
import time


def main(argv):
    prompt = None
    interrupt_at = None
    terminate_at = None
    hang_up_at = None
    limit = 300.0
    while argv and argv[0] != "--":
        option, value = argv[0], argv[1]
        if option == "--prompt":
            prompt = value.encode()
        elif option == "--interrupt-at":
            interrupt_at = value.encode()
        elif option == "--terminate-at":
            terminate_at = value.encode()
        elif option == "--hang-up-at":
            hang_up_at = value.encode()
        elif option == "--limit":
            limit = float(value)
        else:
            sys.exit("terminal_session.py: unknown option " + option)
        argv = argv[2:]
    command = argv[1:]
    if not command:
        sys.exit(__doc__)
    password = os.environ.pop("TVN_TERMINAL_PASSWORD", "").encode()

    pid, terminal = pty.fork()
    if pid == 0:
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)

    shown = b""
    answered = 0  # how much of what was shown was looked at for prompts
    prompts = 0
    interrupted = False
    terminated = False
    hung_up = False
    deadline = time.monotonic() + limit
    timed_out = False
    while not hung_up:
        left = deadline - time.monotonic()
        if left <= 0:
            timed_out = True
            break
        ready, _, _ = select.select([terminal], [], [], left)
        if not ready:
            continue
        try:
            data = os.read(terminal, 4096)
        except OSError:  # the terminal's last user has closed it
            break
        if not data:
            break
        shown += data
        if terminate_at is not None and not terminated and terminate_at in shown:
            terminated = True
            os.kill(pid, signal.SIGTERM)
        if hang_up_at is not None and hang_up_at in shown:
            hung_up = True
            os.close(terminal)
            break
        if interrupt_at is not None and not interrupted and interrupt_at in shown:
            interrupted = True
            os.write(terminal, b"\x03")
        if prompt is not None and not terminated and not interrupted:
            while True:
                found = shown.find(prompt, answered)
                if found < 0:
                    break
                answered = found + len(prompt)
                prompts += 1
                os.write(terminal, password + b"\n")

    if hung_up:
        # Nothing more can be shown; the command has the rest of the limit to end.
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.05)
        else:
            timed_out = True
    if timed_out:
        try:
            os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if not hung_up or timed_out:
        _, status = os.waitpid(pid, 0)
    if not hung_up:
        os.close(terminal)
    sys.stdout.buffer.write(shown.replace(b"\r\n", b"\n"))
    sys.stdout.write("\nprompts: %d\n" % prompts)
    sys.stdout.flush()
    if timed_out:
        return 124
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
