"""Tests of the stand-in service.

The stand-in's modules import one another by their plain names, as they do
when standin.py runs as a script, so their directory goes on the path here.
"""

import os
import sys

STANDIN_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if STANDIN_DIR not in sys.path:
    sys.path.insert(0, STANDIN_DIR)
