// Bundle resolution: from whatever path a host passes to a bundle directory,
// and from a member name to the file that holds it.
//
// A bundle is a directory, or a single-file IMX container that is unpacked
// once into "<name>.lebundle" (beside the container, or under
// $LE_IMX_UNWRAP_ROOT) and reused while the container is unchanged. The
// container layout, all integers little-endian, nothing padded:
//
//   "IMX\0"  u16 version (2)  u16 count
//   count x { u16 L, L bytes of name, u64 offset, u64 size }
//   payloads anywhere in the file, raw
//
// Next to the unpacked directory, "<dir>.imx_unwrapped" holds one line
// "imx-unwrapped.v2 <base name> <size> <mtime ns> <inode>" of the container
// (status of the path itself, links not followed). It is removed before an
// unpacking starts and written only after the last member is in place, so a
// directory without a matching marker is never trusted.
#pragma once
#include <string>

#include "le/base/export.h"
#include "le/bundle/paths.h"

namespace le {

// The bundle directory for `path`: a plain directory is returned as is (unless
// an unwrap marker says it came from a container, which is then re-checked);
// a container — given as itself, or as its path without ".imx" — is unpacked
// when needed. Empty in, empty out. Throws std::runtime_error only from
// unpacking. Safe from several threads: one process-wide lock serialises the
// unpacking, so a container is unpacked once.
LE_EXPORT std::string resolveBundlePath(const std::string& path);

// Whether `path` is a regular file that starts with the IMX magic and version
// 2. Never throws.
bool isImxV2File(const std::string& path);

// Unpacks `container` into its target directory unless the marker there
// matches it; returns the directory. Throws std::runtime_error naming the
// container or the file at fault; a member name that is empty, absolute,
// starts with '\', contains ".." or a NUL byte refuses the container.
std::string unwrapOnce(const std::string& container);

// Refuses a member name that the manifest gives under `key` when it could
// name a file outside the bundle: absolute, starting with '\', or holding
// ".." (the rule a container's member names obey).
void checkManifestMember(const std::string& key, const std::string& name);

// resolveMember for a member about to be read: refuses one that a symbolic
// link inside the bundle leads out of it, since a bundle may come from
// anywhere and must not make the library read the host's other files.
std::string bundleMember(const std::string& dir, const std::string& name);

// The current name of a member that older bundles stored under another name
// ("P.f16" -> "source_frames.f16", "model_b4.onnx" ->
// "render_model.batch4.onnx", "drive/xs.f32" ->
// "idle_loop/source_keypoints.f32", ...); other names map to themselves.
LE_EXPORT std::string canonicalMember(const std::string& name);

// dir + "/" + name, or + "/" + canonicalMember(name) when only that can be
// opened. Never fails and does not promise the file exists: when neither can
// be opened the old name is returned, so the caller's error names what it
// asked for.
LE_EXPORT std::string resolveMember(const std::string& dir, const std::string& name);

}  // namespace le
