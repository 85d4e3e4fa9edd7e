#pragma once

/* Marks a name that libvdcSdk exports to its host; everything else in the library is hidden. */
#define VDC_EXPORT __attribute__((visibility("default")))
