#!/usr/bin/env python3
"""check_names.py against a small tree: every name out of style is reported
at its line, and the names that are not the library's choice are not."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_names  # noqa: E402

TREE = {
    # One of each kind of name out of style.
    "src/bad.cpp": """\
        struct Header {
          int m_count = 0;
          int has_len;
          int Size() const { return has_len; }
          struct Inner {
            bool m_done;
          };
        };
        class Queue {
          int m_queue_lock;
          int m_frames;
        };
        static int g_stub_lock;
        void Post(int data_size) {
          bool hex_ok = data_size > 0;
          for (auto& item_count : Items()) Use(item_count, hex_ok);
        }
        """,
    "include/Api/api.h": """\
        int Read(const char* text, int max_chars);
        """,
    # Names that look alike but are not the library's choice, or are
    # spelled as the product has them.
    "src/fine.h": """\
        #define POPMGR_JOIN(a_b) a_b##_tail
        #include "dir_name/file_name.h"
        namespace adapter_info {
        namespace ai = adapter_info;
        struct Frame {
          using value_type = uint8_t;
          std::vector<uint8_t> bytes;
          void Reset() { m_owner->m_state = 0; }
        };
        struct CClient {
          std::string m_groupId;
        };
        class __attribute__((scoped_lockable)) Lock : static_singleton_base<Lock> {
          int m_depth;  // a m_bad_name in a comment
        };
        constexpr uint32_t kKeyWow64_64Key = 0x100;
        inline void Copy(NCB* ncb, Info& info) {
          memcpy_s(ncb->ncb_buffer, 1, "hex_ok", 1);
          info.dw_platform_id = std::is_signed_v<int> ? offsetof(NCB, ncb_lsn) : 0;
          adapter_info::Read(u"with_null", static_cast<int>(sizeof(Frame)));
          const char* raw = R"(snake_case inside)";
        }
        }  // namespace adapter_info
        """,
    # Not the library's sources.
    "tests/bad_test.cpp": """\
        int snake_local = 0;
        struct Fake { int m_calls; };
        """,
}

EXPECTED = [
    "src/bad.cpp:2: struct 'Header' has the field 'm_count'",
    "src/bad.cpp:3: 'has_len' is snake_case",
    "src/bad.cpp:4: 'has_len' is snake_case",
    "src/bad.cpp:6: struct 'Inner' has the field 'm_done'",
    "src/bad.cpp:10: 'm_queue_lock' is snake_case",
    "src/bad.cpp:13: 'g_stub_lock' is snake_case",
    "src/bad.cpp:14: 'data_size' is snake_case",
    "src/bad.cpp:15: 'hex_ok' is snake_case",
    "src/bad.cpp:15: 'data_size' is snake_case",
    "src/bad.cpp:16: 'item_count' is snake_case",
    "src/bad.cpp:16: 'item_count' is snake_case",
    "src/bad.cpp:16: 'hex_ok' is snake_case",
    "include/Api/api.h:1: 'max_chars' is snake_case",
]


class CheckNamesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        for rel, text in TREE.items():
            path = os.path.join(cls.dir.name, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(text))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_reports_each_name_out_of_style_and_nothing_else(self):
        found = check_names.check(self.dir.name)
        self.assertEqual([m.split(";")[0] for m in found], EXPECTED)

    def test_fails_with_one_line_a_name_and_passes_a_clean_tree(self):
        script = os.path.join(HERE, "check_names.py")
        run = subprocess.run([sys.executable, script, self.dir.name], capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertIn("check_names: src/bad.cpp:15: 'hex_ok' is snake_case; variables, "
                      "parameters and fields are camelCase\n", run.stdout)
        self.assertTrue(run.stdout.endswith(f"check_names: {len(EXPECTED)} names out of style "
                                            "(ARCHITECTURE.md, Naming)\n"))
        with tempfile.TemporaryDirectory() as clean:
            os.makedirs(os.path.join(clean, "src"))
            for rel in ("src/fine.h", "tests/bad_test.cpp"):
                os.makedirs(os.path.dirname(os.path.join(clean, rel)), exist_ok=True)
                with open(os.path.join(clean, rel), "w", encoding="utf-8") as f:
                    f.write(textwrap.dedent(TREE[rel]))
            run = subprocess.run([sys.executable, script, clean], capture_output=True,
                                 text=True, timeout=60)
        self.assertEqual((run.returncode, run.stdout),
                         (0, "check_names: 1 files, every name in style\n"))


if __name__ == "__main__":
    unittest.main()
