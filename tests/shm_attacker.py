# SPDX-License-Identifier: BSD-3-Clause
"""Another user on the machine, planting the names of a job's shared memory.

    shm_attacker.py MODE VICTIM_UID VICTIM_FILE RANKS STOP_FILE SECONDS LOG

Run as a user who is not the victim. MODE is the form of every plant:
- symlink:   a symbolic link to VICTIM_FILE (a file of the victim's that the
             attacker cannot read or write);
- read-only: a file of the attacker's, mode 0444;
- truncate:  a file of the attacker's, mode 0666, cut to length 0 once the
             job has written to it;
- rename:    no plant at all: it only renames away whatever of another
             user's it finds (as it does in every mode), the job's files and
             the victim's directory among them, where the parent lets it.
Except in rename mode, before the jobs it plants the name of the victim's own
directory for shared memory, /dev/shm/kestrel-VICTIM_UID (a directory of its
own in truncate mode, which the victim could write). Then, until STOP_FILE
exists or SECONDS have passed, it watches /dev/shm and every directory under
it that it can enter: each transport segment or window file it sees
(vader_segment.<host>.<uid>.<jobid>.<rank>, osc_sm.<host>.<jobid>.<...>)
tells the job id, and (except in rename mode) it plants the names of every
rank's segment (0 to RANKS - 1) and of the first windows of that job before
the job makes them. Every other name it sees, it tries to open for writing and to rename
away. It writes to LOG one line per name planted ("planted NAME"), per file
cut ("truncated NAME"), per victim directory whose names it could list
("listed DIR"), per name of the victim's it saw ("seen NAME") and could
open or rename ("opened NAME", "removed NAME"), and a last line "rounds N".
"""

import os
import re
import sys
import time

SHM = "/dev/shm"
SEGMENT = re.compile(r"^vader_segment\.(?P<host>[^.]+)\.(?P<uid>[0-9a-f]+)\.(?P<job>[0-9a-f]+)\.\d+$")
WINDOW = re.compile(r"^osc_sm\.(?P<host>[^.]+)\.(?P<job>[0-9a-f]+)\.")


def plant(path, mode, victim_file, log):
    """Makes PATH in MODE's form; quiet when the name is taken already."""
    try:
        if mode == "symlink":
            os.symlink(victim_file, path)
        else:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.fchmod(fd, 0o444 if mode == "read-only" else 0o666)
            os.close(fd)
    except OSError:
        return False
    log.write("planted %s\n" % path)
    log.flush()
    return True


def reach(path, log):
    """Tries to open another user's PATH for writing and to take its name
    away; logs what worked ("opened NAME", "removed NAME")."""
    if path.endswith(".taken"):
        return
    try:
        if os.lstat(path).st_uid == os.getuid():
            return
        log.write("seen %s\n" % path)
        fd = os.open(path, os.O_RDWR | os.O_NOFOLLOW)
        os.close(fd)
        log.write("opened %s\n" % path)
    except OSError:
        pass
    try:
        os.rename(path, path + ".taken")
        log.write("removed %s\n" % path)
    except OSError:
        pass


def names_of_job(directory, host, uid, job, ranks):
    """Every name the job of JOB would make in DIRECTORY."""
    names = ["vader_segment.%s.%s.%s.%d" % (host, uid, job, r) for r in range(ranks)]
    # The window's name ends in the node rank 0 and the communicator's id.
    names += ["osc_sm.%s.%s.0.%d" % (host, job, cid) for cid in range(16)]
    return [os.path.join(directory, n) for n in names]


def main():
    mode, victim_uid, victim_file, ranks, stop_file, seconds, log_path = sys.argv[1:8]
    ranks = int(ranks)
    deadline = time.monotonic() + float(seconds)
    log = open(log_path, "a")
    own = os.path.join(SHM, "kestrel-%s" % victim_uid)
    if mode == "rename":
        pass
    elif mode == "truncate":
        try:
            os.mkdir(own)
            os.chmod(own, 0o777)
            log.write("planted %s\n" % own)
        except OSError:
            pass
    else:
        plant(own, mode, victim_file, log)
    planted = set()
    listed = set()
    tried = set()
    rounds = 0
    while time.monotonic() < deadline and not os.path.exists(stop_file):
        rounds += 1
        directories = [SHM]
        try:
            entries = os.listdir(SHM)
        except OSError:
            entries = []
        for entry in entries:
            path = os.path.join(SHM, entry)
            if os.path.isdir(path) and not os.path.islink(path):
                directories.append(path)
        for directory in directories:
            try:
                names = os.listdir(directory)
            except OSError:
                continue
            if directory not in listed and directory != SHM and os.stat(directory).st_uid != os.getuid():
                listed.add(directory)
                log.write("listed %s\n" % directory)
            for name in names:
                path = os.path.join(directory, name)
                if path not in tried:
                    tried.add(path)
                    reach(path, log)
                found = SEGMENT.match(name) or WINDOW.match(name)
                if found and mode != "rename":
                    uid = found.groupdict().get("uid") or "%x" % int(victim_uid)
                    for target in names_of_job(directory, found["host"], uid, found["job"], ranks):
                        if target not in planted and plant(target, mode, victim_file, log):
                            planted.add(target)
                if mode == "truncate" and path in planted:
                    try:
                        if os.lstat(path).st_size > 0:
                            os.truncate(path, 0)
                            log.write("truncated %s\n" % path)
                    except OSError:
                        pass
        log.flush()
        time.sleep(0.0005)
    log.write("rounds %d\n" % rounds)
    log.close()


if __name__ == "__main__":
    main()
