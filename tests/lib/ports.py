"""The port a test's server listens on: the number it was given, or, given a file
instead, one of the system's choice, written to that file once the server listens,
so that no other program can take it between the test's choice and the server's
start. The servers import it from tests/lib."""
import os


def wanted(where):
    """The port to bind: WHERE's number, or 0 when WHERE names a file."""
    return int(where) if where.isdigit() else 0


def tell(where, port):
    """Writes PORT to the file WHERE names (whole, for a reader that polls it)."""
    if not where.isdigit():
        with open(where + ".tmp", "w") as out:
            out.write("%d\n" % port)
        os.replace(where + ".tmp", where)
