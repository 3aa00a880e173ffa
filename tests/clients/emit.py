"""The text the rcontest resource's `emit <bytes>` prints (see its server.lua)."""


def emitted(total):
    out = []
    left, n = total, 0
    while left > 0:
        take = min(left, 1000)
        line = ("%05d:" % n + chr(97 + n % 26) * take)[: take - 1]
        out.append(line + "\n")
        left -= take
        n += 1
    return "".join(out)
