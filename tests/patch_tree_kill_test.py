"""mappack-patch -u killed after the new tree gave the files it shares with
the old one their new modes and times, before it took the directory's place:
the next run of the opener on the directory, even one that is refused, puts
the old ones back, and leaves nothing beside."""
import os
import re
import signal
import unittest

from mappack_support import STRACE, posix_only, strace, traced_env
from patch_e2e_test import Releases, flip, snapshot

KILLED = (-signal.SIGKILL, 128 + signal.SIGKILL)
LEFTOVER = re.compile(r"\.mappack")


@posix_only("kills at a chosen call need strace")
@unittest.skipUnless(STRACE, "needs strace to kill the run at a chosen call")
class KilledBeforeTheExchange(Releases):
    def leftovers(self):
        return sorted(n for n in os.listdir(self.dir) if LEFTOVER.search(n))

    def test_the_next_run_puts_the_old_trees_modes_and_times_back(self):
        new = self.opened(2)
        # A package refused once its bytes are read: the run changes nothing but what killed runs left.
        self.write("bad.zip", flip(self.packages[2], len(self.packages[2]) // 2))
        # The last sync of the new tree, and the exchange itself.
        for inject in ("syncfs", "renameat2"):
            with self.subTest(inject=inject):
                old = self.install(1)
                status, _, err = self.run_patch(["-u", "map", "p12.patch"], env=traced_env(),
                                                prefix=strace([inject + ":signal=SIGKILL"]))
                self.assertIn(status, KILLED, err)
                killed = snapshot(self.path("map"))
                # What the next run has to undo: the shared files carry the target's times.
                self.assertNotEqual(killed, old)
                self.assertEqual({k: v[1] for k, v in killed.items()}, {k: v[1] for k, v in old.items()})
                self.assertNotEqual(self.leftovers(), [])
                status, _, err = self.run_opener(["-u", "map", "bad.zip"])
                self.assertEqual(status, 1, err.decode())
                self.assertEqual(snapshot(self.path("map")), old)
                self.assertEqual(self.leftovers(), [])
                # And the patch still applies.
                status, _, err = self.run_patch(["-u", "map", "p12.patch"])
                self.assertEqual(status, 0, err)
                self.assertEqual(snapshot(self.path("map")), new)


if __name__ == "__main__":
    unittest.main()
