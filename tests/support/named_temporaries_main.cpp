// ravelcam as it runs where the file system cannot make nameless files:
// every temporary output has a hidden name until it is complete.

#include "app/cli.h"
#include "sys/descriptors.h"
#include "sys/outputfile.h"

int main(int argc, char **argv)
{
    OutputFile::setNamedTemporaries(true);
    raiseDescriptorLimit();
    return run(argc, argv);
}
