"""Stand-ins for the sibling modules the state module binds at import.

tests/unit/conftest.py installs them under the siblings' names while it imports the state
module, so the state module's tests control what the siblings return and see how they are
called. The real sibling modules stay importable for their own tests.
"""
