// Linked into every Windows program: files, standard input, output and error included,
// carry bytes as on POSIX systems. In the C runtime's default text mode a CR would be
// added before every line feed written and taken away before every one read, and a
// Ctrl-Z byte would end the input.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

const bool g_binaryStdio = [] {
    _fmode = _O_BINARY;
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    return true;
}();

}  // namespace
