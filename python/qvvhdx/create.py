"""Creation of fixed, dynamic and differencing disks."""

from __future__ import annotations

import ctypes
import os
from typing import Optional

from . import _library as c
from ._messages import Messages
from .disk import PathArg, _index, encode_path

#: The block size of a new fixed or dynamic disk when none is asked for
#: (the tool's default too).
DEFAULT_BLOCK_SIZE = 32 << 20
MAX_SIZE = 64 << 40

_TYPES = {"fixed": c.DISK_FIXED, "dynamic": c.DISK_DYNAMIC,
          "differencing": c.DISK_DIFFERENCING}


def create(path: PathArg, size: Optional[int] = None, *, kind: Optional[str] = None,
           block_size: Optional[int] = None, logical_sector_size: int = 512,
           physical_sector_size: int = 4096, parent: Optional[PathArg] = None) -> None:
    """Creates a disk at ``path`` and closes it; the file is durable when
    this returns. An existing file of that name is replaced.

    ``kind`` is "dynamic" (the default), "fixed", or "differencing", which
    ``parent`` implies: a child takes its parent's size and sector sizes and
    has 2 MiB blocks, so ``size``, ``block_size`` and the sector sizes are
    not given for it. ``block_size`` is a power of two from 1 MiB to 256 MiB
    (32 MiB when None); the library gives fixed disks below 32 MiB 2 MiB
    blocks. Bad arguments raise ValueError or TypeError before anything is
    touched; the library's refusals raise a QvVhdxError subclass, and a file
    this call made is removed again when it fails.
    """
    if kind is None:
        kind = "differencing" if parent is not None else "dynamic"
    if kind not in _TYPES:
        raise ValueError(f"invalid kind: {kind!r} (use 'dynamic', 'fixed' or 'differencing')")
    encoded, name = encode_path(path)
    messages = Messages()
    params = c.CreateParams()
    params.size = ctypes.sizeof(params)
    params.disk_type = _TYPES[kind]
    params.log_sink = messages.sink()
    parent_encoded: Optional[bytes] = None

    if kind == "differencing":
        if parent is None:
            raise ValueError("a differencing disk needs parent=")
        for given, what in ((size, "size"), (block_size, "block_size")):
            if given is not None:
                raise ValueError(f"{what} does not apply to a differencing disk: it takes "
                                 "its parent's geometry")
        if (logical_sector_size, physical_sector_size) != (512, 4096):
            raise ValueError("the sector sizes do not apply to a differencing disk: it takes "
                             "its parent's geometry")
        parent_encoded = encode_path(parent)[0]
        # The library takes the geometry from the parent; these only have to
        # pass its checks.
        params.virtual_disk_size = 3 << 20
        params.block_size = 2 << 20
        params.logical_sector_size = 512
        params.physical_sector_size = 512
        params.parent_path = parent_encoded
    else:
        if parent is not None:
            raise ValueError(f"parent= makes a differencing disk, not a {kind} one")
        if size is None:
            raise TypeError("create() needs the size of a fixed or dynamic disk")
        size = _index(size, "size")
        block = DEFAULT_BLOCK_SIZE if block_size is None else _index(block_size, "block_size")
        logical = _index(logical_sector_size, "logical_sector_size")
        physical = _index(physical_sector_size, "physical_sector_size")
        if block < (1 << 20) or block > (256 << 20) or block & (block - 1):
            raise ValueError(f"block_size must be a power of two from 1 MiB to 256 MiB: {block}")
        for value, what in ((logical, "logical_sector_size"),
                            (physical, "physical_sector_size")):
            if value not in (512, 4096):
                raise ValueError(f"{what} must be 512 or 4096: {value}")
        if physical < logical:
            raise ValueError("physical_sector_size must not be below logical_sector_size")
        if size == 0 or size > MAX_SIZE or size % logical:
            raise ValueError(f"size must be a whole number of {logical}-byte sectors from "
                             f"{logical} bytes to 64 TiB: {size}")
        params.virtual_disk_size = size
        params.block_size = block
        params.logical_sector_size = logical
        params.physical_sector_size = physical

    existed = os.path.lexists(name)
    messages.begin()
    status = c.lib.QvVhdxCreate(encoded, ctypes.byref(params))
    if status.code != 0 and not existed:
        try:
            os.remove(name)
        except OSError:
            pass
    messages.check(status, f"cannot create '{name}'", name)
