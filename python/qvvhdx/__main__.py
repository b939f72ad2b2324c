"""Entry point of ``python -m qvvhdx``."""

import sys

from ._cli import main

sys.exit(main())
