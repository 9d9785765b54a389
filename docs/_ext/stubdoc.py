"""The reference of a native module, written from its `.pyi` stub.

The native classes carry no docstrings of their own: the stub beside each extension module
holds them, so that editors show the same text. `.. stubdoc:: tavrolin.coords.state` reads
the stub installed beside the module with `ast` and writes the module's public classes (with
their constructor's signatures, properties and methods) and data, each with its docstring, as
the Python domain's directives (from reST: in a Markdown page, inside `eval-rst`).
"""

import ast
import importlib.util
import os

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util.docutils import SphinxDirective
from sphinx.util.nodes import nested_parse_with_titles


def stub_path(module_name):
    spec = importlib.util.find_spec(module_name)
    if spec is None or not spec.origin or spec.origin.endswith(".py"):
        raise ValueError(f"{module_name} is not an extension module")
    directory, name = os.path.split(spec.origin)
    path = os.path.join(directory, name.split(".")[0] + ".pyi")
    if not os.path.exists(path):
        raise ValueError(f"{module_name} has no stub beside it")
    return path


def signature(function, is_method):
    args = function.args
    positional = args.posonlyargs or args.args
    if is_method and positional:
        positional = positional[1:]
        if args.posonlyargs:
            args = ast.arguments(positional, args.args, args.vararg, args.kwonlyargs,
                                 args.kw_defaults, args.kwarg, args.defaults)
        else:
            args = ast.arguments(args.posonlyargs, positional, args.vararg, args.kwonlyargs,
                                 args.kw_defaults, args.kwarg, args.defaults)
    returns = f" -> {ast.unparse(function.returns)}" if function.returns else ""
    return f"({ast.unparse(args)}){returns}"


def docstring_lines(node, indent):
    text = ast.get_docstring(node) if not isinstance(node, str) else node
    return [indent + line if line else "" for line in (text or "").splitlines()]


def public(name):
    return not name.startswith("_")


def class_lines(node, module):
    constructors = [n for n in node.body if isinstance(n, ast.FunctionDef) and n.name == "__new__"]
    signatures = [node.name + signature(c, True).split(" -> ")[0] for c in constructors]
    bases = [ast.unparse(b) for b in node.bases]
    lines = [f".. py:class:: {signatures[0] if signatures else node.name}"]
    lines += [f"              {s}" for s in signatures[1:]]
    lines += [f"   :module: {module}"]
    lines += [""]
    if bases:
        lines += [f"   Bases: {', '.join(f'`{b}`' for b in bases)}", ""]
    lines += docstring_lines(node, "   ") + [""]
    for member in node.body:
        if not isinstance(member, ast.FunctionDef) or not public(member.name):
            continue
        decorators = {ast.unparse(d) for d in member.decorator_list}
        if "property" in decorators:
            lines += [f"   .. py:property:: {member.name}"]
            if member.returns:
                lines += [f"      :type: {ast.unparse(member.returns)}"]
        else:
            lines += [f"   .. py:method:: {member.name}{signature(member, True)}"]
        lines += [""] + docstring_lines(member, "      ") + [""]
    return lines


def module_lines(path, module):
    with open(path) as f:
        tree = ast.parse(f.read())
    lines = [f".. py:module:: {module}", ""] + docstring_lines(tree, "") + [""]
    for i, node in enumerate(tree.body):
        if isinstance(node, ast.ClassDef) and public(node.name):
            lines += class_lines(node, module)
        elif (isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name)
              and public(node.target.id)):
            following = tree.body[i + 1] if i + 1 < len(tree.body) else None
            doc = (following.value.value if isinstance(following, ast.Expr)
                   and isinstance(following.value, ast.Constant) else "")
            lines += [f".. py:data:: {node.target.id}", f"   :module: {module}",
                      f"   :type: {ast.unparse(node.annotation)}", ""]
            lines += [f"   {line}" if line else "" for line in doc.splitlines()] + [""]
    return lines


class StubDoc(SphinxDirective):
    required_arguments = 1

    def run(self):
        module = self.arguments[0]
        path = stub_path(module)
        self.env.note_dependency(path)
        content = StringList(module_lines(path, module), source=path)
        node = nodes.section()
        node.document = self.state.document
        nested_parse_with_titles(self.state, content, node)
        return node.children


def setup(app):
    app.add_directive("stubdoc", StubDoc)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
