# Puts the harness module beside this file on the import path of every integration test.
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
