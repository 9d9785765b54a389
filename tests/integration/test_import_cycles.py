"""No cycle among the package's own imports.

Each module's source is parsed, not imported: every ``import`` and ``from ... import`` of the
package, at module level or inside a function, is an edge from the importing module to the
modules it runs. Importing ``a.b.c`` runs the packages ``a`` and ``a.b`` too, unless the importer
lives inside them (they are then already being imported); ``from a.b import name`` where
``name`` is no module reads an attribute of ``a/b/__init__.py``, and runs that file even from
inside the package. Imports under ``if TYPE_CHECKING:`` never run and are left out.
"""

import ast
import importlib.machinery
import pathlib

import pytest

import tavrolin

PACKAGE = pathlib.Path(tavrolin.__file__).parent
SUFFIXES = (".py", *importlib.machinery.EXTENSION_SUFFIXES)


def module_files(root):
    """{module name: source path or None for a native module} of the package at `root`."""
    found = {}
    for path in root.rglob("*"):
        suffix = next((s for s in SUFFIXES if path.name.endswith(s)), None)
        if suffix is None or "__pycache__" in path.parts:
            continue
        parts = list(path.relative_to(root.parent).parts)
        parts[-1] = parts[-1][: -len(suffix)]
        if parts[-1] == "__init__":
            parts.pop()
        found[".".join(parts)] = path if suffix == ".py" else None
    return found


def is_type_checking(test):
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"
    )


def imports(tree):
    """The import statements that run, TYPE_CHECKING blocks left out."""
    pending = [tree]
    while pending:
        node = pending.pop()
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            yield node
        for child in ast.iter_child_nodes(node):
            if isinstance(child, ast.If) and is_type_checking(child.test):
                pending.extend(child.orelse)
            else:
                pending.append(child)


def edges(name, path, modules, root_name):
    """The package's modules that importing `name` runs directly."""
    is_package = path.name == "__init__.py"
    package = name if is_package else name.rpartition(".")[0]

    def ancestors(module):
        parts = module.split(".")
        return {".".join(parts[:k]) for k in range(1, len(parts))}

    inside = ancestors(name) | ({name} if is_package else set())

    def run(module):
        """`module` and the packages above it that are not yet being imported."""
        return {m for m in ancestors(module) | {module} if m in modules and m not in inside}

    out = set()
    for node in imports(ast.parse(path.read_text(encoding="utf-8"), str(path))):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] == root_name:
                    out |= run(alias.name)
            continue
        if node.level:
            base = package.split(".")
            base = base[: len(base) - (node.level - 1)]
            source = ".".join(base + ([node.module] if node.module else []))
        else:
            source = node.module or ""
        if source.split(".")[0] != root_name:
            continue
        out |= run(source)
        for alias in node.names:
            submodule = f"{source}.{alias.name}"
            if submodule in modules:
                out |= run(submodule)
            elif source in modules:
                # An attribute of the package's __init__: it must have run, wherever from.
                out.add(source)
    out.discard(name)
    return out


def import_graph(root):
    modules = module_files(root)
    return {
        name: edges(name, path, modules, root.name) if path is not None else set()
        for name, path in modules.items()
    }


def cycles(graph):
    """The strongly connected components of more than one module (Tarjan's algorithm)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def test_the_package_imports_have_no_cycle():
    graph = import_graph(PACKAGE)
    assert "tavrolin.time.eop" in graph and "tavrolin.time._kernel" in graph
    found = cycles(graph)
    assert not found, "import cycles: " + "; ".join(" <-> ".join(c) for c in found)


@pytest.mark.parametrize(
    "files, cycle",
    [
        # Each other's names, one of them only inside a function.
        ({"a.py": "from pkg import b\n", "b.py": "def f():\n    from pkg.a import x\n"}, ["pkg.a", "pkg.b"]),
        # A re-export in the package's __init__ that its module reads back from the package.
        ({"__init__.py": "from pkg.a import x\n", "a.py": "from pkg import y\n"}, ["pkg", "pkg.a"]),
        # Relative imports, through a subpackage's __init__.
        ({"sub/__init__.py": "from .c import z\n", "sub/c.py": "from ..a import x\n", "a.py": "import pkg.sub\n"},
         ["pkg.a", "pkg.sub", "pkg.sub.c"]),
        # No cycle: a submodule of the package the importer is in, and imports only for the checker.
        ({"__init__.py": "from pkg.a import x\n", "a.py": "from pkg import b\n", "b.py": "x = 1\n"}, None),
        ({"a.py": "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from pkg import b\n",
          "b.py": "from pkg import a\n"}, None),
    ],
    ids=["function-level", "init-re-export", "relative", "submodule-import", "type-checking"],
)
def test_the_walk_finds_the_cycles_there_are(tmp_path, files, cycle):
    root = tmp_path / "pkg"
    for name, text in {"__init__.py": "", **files}.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    assert cycles(import_graph(root)) == ([cycle] if cycle else [])
