// Symbol visibility: the library is built with hidden visibility; only the C
// API and the documented le:: functions carry LE_EXPORT.
#pragma once
#define LE_EXPORT __attribute__((visibility("default")))
