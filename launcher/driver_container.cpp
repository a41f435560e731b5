#include "launcher/driver_container.h"

// The tag is written here and nowhere else in the launcher, so it occurs
// once in the built image. The non-zero header keeps the object (and so its
// whole data area) in initialised data, where the packager finds it.
IMAGE_CONTAINER_OF<kFlashCoreAreaSize> g_sFlashCoreContainer = {
    {'$', '_', 'P', 'E', 'M', 'B', 'R', 'O', '_', 'D', 'R', 'V', '_', 'I', 'M', 'G'},
    kFlashCoreAreaSize,
    0,
    {0}};
