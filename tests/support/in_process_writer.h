// The privileged step run inside the calling process, for the tests and the benchmark only: the product
// always starts a writer process (writer_client.h), since the tray has no right to write a disk.
#pragma once

#include "recovery/writer_client.h"
#include "writer/disk_preparation.h"

namespace kelvo {

// Writes through writeImageToDisk with the disks of `access`, which is read at each start and write and
// must outlive every writer started. A disk that does not open fails the start, before any download.
writerStarter inProcessWriterStarter(const diskAccess& access);

}  // namespace kelvo
