#!/usr/bin/python3
"""The crash model on small logs: what a cut keeps of names and bytes, by which sync."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crash_states  # noqa: E402

# A new file written and flushed, then renamed over another, each folder sync apart.
LOG = [
    ["start", []],
    ["create", 1, "old", 2],            # 1
    ["write", 2, 0, b"old\n".hex()],
    ["fsync", 2, 1],
    ["fsyncdir", 1],                    # 4: "old" whole on the disk
    ["create", 1, "new.tmp", 3],        # 5
    ["write", 3, 0, b"new report\n".hex()],
    ["fsync", 3, 1],                    # 7: its bytes, not its name
    ["rename", 1, "new.tmp", 1, "old"],  # 8
    ["fsyncdir", 1],                    # 9
    ["write", 3, 11, b"appended\n".hex()],  # 10
]


def state_after(entries, count, names_by_file_sync=False, kept=0, tear=None):
    replay = crash_states.Replay(entries, names_by_file_sync)
    for _ in range(count):
        replay.step()
    return replay.cut(kept, tear).files(), replay


class CrashStates(unittest.TestCase):
    def test_each_sync_puts_its_own_part_on_the_disk(self):
        table = [  # (entries taken, the files a cut then keeps)
            (2, {}),                              # nothing synced yet
            (4, {}),                              # bytes synced, the name not
            (5, {"old": b"old\n"}),
            (8, {"old": b"old\n"}),               # the new file's name never reached the disk
            (9, {"old": b"old\n"}),               # the rename is not on the disk before its folder's sync
            (10, {"old": b"new report\n"}),
            (11, {"old": b"new report\n"}),       # the append is not flushed
        ]
        for count, files in table:
            with self.subTest(count=count):
                self.assertEqual(state_after(LOG, count)[0], files)

    def test_a_file_sync_puts_a_new_name_on_the_disk_only_in_ext4_s_model(self):
        self.assertEqual(state_after(LOG[:4], 4)[0], {})
        self.assertEqual(state_after(LOG[:4], 4, names_by_file_sync=True)[0], {"old": b"old\n"})

    def test_a_prefix_of_what_is_pending_with_the_last_write_torn(self):
        files, replay = state_after(LOG, 11)
        self.assertEqual([step[0] for _, step, _ in replay.pending], ["write"])
        self.assertEqual(state_after(LOG, 11, kept=1, tear=3)[0], {"old": b"new report\napp"})
        # Before the rename's folder sync: the rename's two halves pending, in order.
        files, replay = state_after(LOG, 9)
        self.assertEqual([step[:3] for _, step, _ in replay.pending],
                         [("name", 1, "new.tmp"), ("name", 1, "new.tmp"), ("name", 1, "old")])
        self.assertEqual(state_after(LOG, 9, kept=3)[0], {"old": b"new report\n"})
        self.assertEqual(state_after(LOG, 9, kept=2)[0], {"old": b"old\n"})

    def test_a_removed_name_stays_until_its_folder_is_synced(self):
        entries = LOG[:5] + [["unlink", 1, "old"]]
        self.assertEqual(state_after(entries, 6)[0], {"old": b"old\n"})
        self.assertEqual(state_after(entries + [["fsyncdir", 1]], 7)[0], {})

    def test_a_recording_over_a_folder_not_empty_is_refused(self):
        with self.assertRaises(ValueError):
            state_after([["start", [["a", "file", ""]]]], 1)


if __name__ == "__main__":
    unittest.main()
