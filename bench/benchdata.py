"""Inputs of the depot comparisons, written in pieces so that no process
holds a whole input in memory.

  benchdata.py random SIZE OUT        SIZE random bytes
  benchdata.py mixed SIZE OUT         half random, half low-entropy bytes
                                      (like a capsule of binaries and text)
  benchdata.py edited SOURCE OUT      a new version of SOURCE: slices kept,
                                      moved and dropped, fresh bytes inserted
  benchdata.py tree SIZE FOLDER       a build's tree: files of 128 B to 2 MiB
                                      (mixed bytes, some executable) and a
                                      few links, about ten to a folder,
                                      folders up to four deep, about SIZE
                                      bytes in all
  benchdata.py sparse-tree SIZE FOLDER  the same files spread over 280
                                      folders whatever SIZE is (almost a
                                      folder per file at 64 MiB): the worst
                                      case for the folders' own cost
  benchdata.py build SIZE FOLDER      a build as a publisher is given it: the
                                      shape of `tree`, every other file
                                      compressible like code or text (tokens
                                      of a fixed vocabulary, about 4:1 for
                                      xz), the others random bytes like
                                      packed assets
  benchdata.py next-build OLD NEW     the next version of the build OLD: one
                                      file in ten patched in a few places,
                                      three in a hundred rewritten, two in a
                                      hundred removed, one in a hundred added
"""

import os
import random
import shutil
import sys

MiB = 1 << 20
TABLE = bytes((i % 16) + 0x41 for i in range(256))


def mixed_bytes(n, offset, size):
    """Bytes [offset, offset + n) of a mixed input of `size` bytes."""
    half = size // 2
    out = []
    if offset < half:
        take = min(n, half - offset)
        out.append(os.urandom(take))
        n -= take
    if n > 0:
        out.append(os.urandom(n).translate(TABLE))
    return b"".join(out)


def write_stream(path, size, piece):
    with open(path, "wb") as f:
        done = 0
        while done < size:
            n = min(MiB, size - done)
            f.write(piece(n, done))
            done += n


def edited(source, out):
    rng = random.Random(20170110)
    n = os.path.getsize(source)
    with open(source, "rb") as src, open(out, "wb") as dst:
        pos = 0
        while pos < n:
            keep = rng.randrange(256 * 1024, 4 * MiB)
            src.seek(pos)
            dst.write(src.read(min(keep, n - pos)))
            pos += keep
            r = rng.random()
            if r < 0.3:
                dst.write(os.urandom(rng.randrange(1024, 128 * 1024)))
            elif r < 0.5:
                pos += rng.randrange(1024, 256 * 1024)
            elif r < 0.6:
                src.seek(rng.randrange(0, n))
                dst.write(src.read(rng.randrange(4096, MiB)))


class token_text:
    """Compressible bytes like code or text: tokens of 2 to 12 bytes from a
    fixed vocabulary of 4096, the frequent ones far more often (1/rank), so
    that xz finds short and long matches as in real builds."""

    def __init__(self, seed):
        rng = random.Random(20170110)
        self.vocabulary = [bytes(rng.randrange(256) for _ in range(rng.randrange(2, 13))) for _ in range(4096)]
        total, self.weights = 0.0, []
        for rank in range(len(self.vocabulary)):
            total += 1.0 / (rank + 1)
            self.weights.append(total)
        self.rng = random.Random(seed)

    def __call__(self, n):
        out, size = [], 0
        while size < n:
            piece = b"".join(self.rng.choices(self.vocabulary, cum_weights=self.weights, k=min(65536, n // 4 + 16)))
            out.append(piece)
            size += len(piece)
        return b"".join(out)[:n]


def mixed_file(n, _):
    return mixed_bytes(n, 0, n)


def build_file(text):
    """Every other file compressible, the others random."""
    return lambda n, i: text(n) if i % 2 == 0 else os.urandom(n)


def write_tree_file(rng, sub, i, content=mixed_file):
    """File i of a tree in folder `sub`; returns its size."""
    n = int(2 ** rng.uniform(7, 21))
    name = os.path.join(sub, "f%05d.bin" % i)
    with open(name, "wb") as f:
        f.write(content(n, i))
    os.chmod(name, 0o755 if i % 5 == 0 else 0o644)
    if i % 30 == 0:
        os.symlink("f%05d.bin" % i, os.path.join(sub, "l%05d" % i))
    return n


def tree(size, folder, content=mixed_file):
    """A build's shape: every tenth file starts a new folder below one less
    than four deep (so no folder is empty: a capsule keeps no empty folder);
    the others go into one of the folders so far."""
    rng = random.Random(20170110)
    folders = [(folder, 0)]
    os.makedirs(folder, exist_ok=True)
    total, i = 0, 0
    while total < size:
        if i % 10 == 0:
            parent, depth = rng.choice([f for f in folders if f[1] < 4])
            sub = os.path.join(parent, "d%03d" % len(folders))
            os.makedirs(sub)
            folders.append((sub, depth + 1))
        else:
            sub, _ = rng.choice(folders)
        total += write_tree_file(rng, sub, i, content)
        i += 1


def next_build(old, new):
    """Changes as a build's next version has them; links (every 30th file)
    keep their targets."""
    shutil.copytree(old, new, symlinks=True)
    rng = random.Random(20170112)
    content = build_file(token_text(20170113))
    files, folders = [], []
    for at, subs, names in os.walk(new):
        subs.sort()
        folders.append(at)
        files += [os.path.join(at, n) for n in sorted(names) if n.startswith("f")]
    for name in files:
        i = int(os.path.basename(name)[1:6])
        r = rng.random()
        size = os.path.getsize(name)
        if r < 0.10:
            with open(name, "r+b") as f:
                for _ in range(rng.randrange(1, 4)):
                    n = min(size, rng.randrange(64, 4096))
                    f.seek(rng.randrange(0, size - n + 1))
                    f.write(content(n, i))
        elif r < 0.13:
            mode = os.stat(name).st_mode
            with open(name, "wb") as f:
                f.write(content(size, i))
            os.chmod(name, mode)
        elif r < 0.15 and i % 30 != 0:
            os.remove(name)
    for k in range(max(1, len(files) // 100)):
        write_tree_file(rng, rng.choice(folders), 90000 + k, content)
    # A capsule keeps no empty folder, so a build has none.
    for at, _, _ in os.walk(new, topdown=False):
        if at != new and not os.listdir(at):
            os.rmdir(at)


def sparse_tree(size, folder):
    rng = random.Random(20170110)
    total, i = 0, 0
    while total < size:
        sub = os.path.join(folder, "d%02d" % (i % 40), "s%d" % (i % 7))
        os.makedirs(sub, exist_ok=True)
        total += write_tree_file(rng, sub, i)
        i += 1


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        # The bench/*.sh scripts run this through benchlib.make(); it is
        # also a command of its own, as this text says.
        print(__doc__.strip())
        sys.exit(0 if len(sys.argv) >= 2 else 64)
    kind = sys.argv[1]
    if kind == "random":
        write_stream(sys.argv[3], int(sys.argv[2]), lambda n, _: os.urandom(n))
    elif kind == "mixed":
        size = int(sys.argv[2])
        write_stream(sys.argv[3], size, lambda n, at: mixed_bytes(n, at, size))
    elif kind == "edited":
        edited(sys.argv[2], sys.argv[3])
    elif kind == "tree":
        tree(int(sys.argv[2]), sys.argv[3])
    elif kind == "sparse-tree":
        sparse_tree(int(sys.argv[2]), sys.argv[3])
    elif kind == "build":
        tree(int(sys.argv[2]), sys.argv[3], build_file(token_text(20170111)))
    elif kind == "next-build":
        next_build(sys.argv[2], sys.argv[3])
    else:
        sys.exit("benchdata.py: unknown kind " + kind)


if __name__ == "__main__":
    main()
