// Renders tables of templates with this engine and with the Python engine
// (Debian's python3-jinja2 through jinja_reference.py) and requires the same
// output, or the same error type and message (and line, for syntax errors).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "text/jinja/template.h"

namespace {

using json = nlohmann::ordered_json;
using text::jinja::Error;
using text::jinja::Options;
using text::jinja::Template;

enum Flags : unsigned {
  kMutable = 1,  // a sandbox that lets templates change lists (list.append)
  kPlain = 2,    // without trim_blocks and lstrip_blocks
};

struct Case {
  std::string tmpl;
  std::string context = "{}";  // merged over the shared context
  unsigned flags = 0;
};

const char* kSharedContext = R"~({
  "name": "World", "x": 2, "n": null, "items": [1, 2, 3], "l": [[10, 11], [12, [13, 14]]],
  "d": {"a": 1, "b": [1, 2], "items": "a value"},
  "users": [{"name": "ann", "age": 31, "city": "Oslo"}, {"name": "Bob", "age": 25, "city": "bergen"},
            {"name": "cy", "age": 40, "city": "Oslo"}, {"name": "Dee", "age": 25, "city": "Bergen"}],
  "msgs": [{"role": "system", "content": "S"}, {"role": "user", "content": "Hi"},
           {"role": "assistant", "content": null, "tool_calls": [{"function": {"name": "f", "arguments": {"a": 1}}}]},
           {"role": "user", "content": "again"}],
  "data": {"name": "get_weather", "params": {"city": "Paris", "units": ["c", "f"]}, "score": 1.5, "ok": true,
           "none": null, "text": "é\"<>&\n"},
  "tree": [{"name": "a", "children": [{"name": "b", "children": []}, {"name": "c"}]}, {"name": "d"}]
})~";

std::map<std::string, std::vector<Case>>& groups() {
  static std::map<std::string, std::vector<Case>> g;
  return g;
}

struct Register {
  Register(const char* name, std::vector<Case> cases) { groups()[name] = std::move(cases); }
};

// ---- the case tables ----

Register statements("statements", {
    {"{% if x > 2 %}big{% elif x == 2 %}two{% else %}small{% endif %}"},
    {"{% if x > 2 %}big{% elif x == 1 %}one{% else %}small{% endif %}"},
    {"{% if items %}has{% endif %}{% if not n %}none{% endif %}{% if x, n %}tuple{% endif %}"},
    {"{% for i in items %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}"
     "{{ loop.first }}{{ loop.last }}{{ loop.length }}{{ loop.depth }}{{ loop.depth0 }}|{% endfor %}"},
    {"{% for i in items %}{{ loop.previtem }}-{{ loop.nextitem }};{% endfor %}"},
    {"{% for i in range(5) %}{{ loop.cycle('a', 'b', 'c') }}{% endfor %}"},
    {"{% for i in [1, 1, 2, 2, 1] %}{{ loop.changed(i) }} {% endfor %}"},
    {"{% for i in items %}{{ loop }}{% endfor %}|{{ items|length }}"},
    {"{% for item in tree recursive %}{{ loop.depth }}{{ item.name }}{% if item.children %}[{{ loop(item.children) }}]"
     "{% endif %}{% endfor %}"},
    {"{% for i in [] %}x{% else %}empty{% endfor %}{% for i in items %}{% else %}never{% endfor %}"},
    {"{% for i in range(10) if i is odd %}{{ i }}/{{ loop.index }}/{{ loop.length }},{% endfor %}"},
    {"{% for k, v in {'a': 1, 'b': 2}.items() %}{{ k }}={{ v }};{% endfor %}"},
    {"{% for (a, b), c in [((1, 2), 3)] %}{{ a }}{{ b }}{{ c }}{% endfor %}"},
    {"{% for k in d %}{{ k }},{% endfor %}{% for ch in 'héj' %}[{{ ch }}]{% endfor %}"},
    {"{% for a in [1, 2] %}{% for b in 'xy' %}{{ loop.index }}{{ a }}{{ b }} {% endfor %}{{ loop.index }};{% endfor %}"},
    {"{% for i in range(10) %}{% if i == 2 %}{% continue %}{% endif %}{% if i == 5 %}{% break %}{% endif %}{{ i }}"
     "{% endfor %}"},
    {"{% for a in [1, 2] %}{% for b in [1, 2, 3] %}{% if b == 2 %}{% break %}{% endif %}{{ a }}{{ b }}{% endfor %}"
     "{% endfor %}"},
    {"{% set x = 1 %}{% for i in range(2) %}[{{ x }}{% set x = 2 %}{{ x }}]{% endfor %}{{ x }}"},
    {"{% for i in range(3) %}[{{ y }}{% if loop.first %}{% set y = 5 %}{% endif %}{{ y }}]{% endfor %}{{ y }}"},
    {"{% if true %}{% set z = 3 %}{% endif %}{{ z }}"},
    {"{% for i in [] %}{% else %}{% set y = 1 %}{% endfor %}[{{ y }}]"},
    {"{% set a, b = 1, 2 %}{{ a }}{{ b }}{% set c = [3, 4] %}{% set e, f = c %}{{ e }}{{ f }}"},
    {"{% set s %}hello {{ name }}{% endset %}[{{ s }}]{% set u | upper | trim %}  abc {% endset %}[{{ u }}]"},
    {"{% set ns = namespace(count=0, seen=[]) %}{% for i in range(4) %}{% set ns.count = ns.count + i %}{% endfor %}"
     "{{ ns.count }} {{ ns.seen }}"},
    {"{% set ns = namespace({'a': 1}, b=2) %}{{ ns.a }}{{ ns.b }}{{ ns }}{% set ns.a = [ns.a] %}{{ ns.a }}"},
    {"{% set ns = namespace(found=false) %}{% for m in msgs %}{% if m.role == 'user' %}{% set ns.found = loop.index0 %}"
     "{% endif %}{% endfor %}{{ ns.found }}"},
    {"{% macro greet(who, greeting='Hello') %}{{ greeting }}, {{ who }}!{% endmacro %}"
     "{{ greet('Bob') }} {{ greet('Al', greeting='Hi') }} {{ greet(who='Z') }} {{ greet }}"},
    {"{% macro m(a, b=a ~ '!') %}{{ a }}{{ b }}{% endmacro %}{{ m(1) }}|{{ m() }}|{{ m(b=2) }}"},
    {"{% macro m(a) %}{{ a }}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, 2, 3, z=4) }}|{{ m() }}"},
    {"{% set x = 1 %}{% macro m() %}{{ x }}{% endmacro %}{% set x = 2 %}{{ m() }}"},
    {"{% macro fact(n) %}{% if n <= 1 %}1{% else %}{{ n * fact(n - 1)|int }}{% endif %}{% endmacro %}{{ fact(6) }}"},
    {"{% macro m(a, b) %}{% endmacro %}{{ m.name }} {{ m.arguments }} {{ m.catch_varargs }}"},
    {"{% for i in [1, 2] %}{% macro show() %}{{ i }}{% endmacro %}{{ show() }}{% endfor %}"},
    {"{% macro wrap(tag) %}<{{ tag }}>{{ caller() }}</{{ tag }}>{% endmacro %}{% call wrap('b') %}bold {{ name }}"
     "{% endcall %}"},
    {"{% macro each(xs) %}{% for v in xs %}{{ caller(v, loop.index) }}{% endfor %}{% endmacro %}"
     "{% call(v, i) each(['a', 'b']) %}{{ i }}:{{ v }} {% endcall %}"},
    {"{% filter upper %}hello {{ name }}{% endfilter %}|{% filter trim|title %}  a b  {% endfilter %}|"},
    {"{% with a = 1, b = x %}{{ a + b }}{% endwith %}[{{ a }}]"},
    {"{% generation %}body {{ 1 }}{% endgeneration %}|{% set q = 1 %}{% generation %}{% set q = 2 %}{% endgeneration %}"
     "{{ q }}"},
    {"{% raw %}{{ not parsed }}{% if %}{% endraw %}|"},
    {"a{# comment {{ x }} #}b{#- trimmed -#}  c"},
    {"{% print 'x', 1 %}"},
    {"{% autoescape true %}{{ '<b>' }}{{ '<i>'|safe }}{{ '<' ~ '>' }}{% endautoescape %}{{ '<b>' }}"},
    {"{% block title %}T{{ x }}{% endblock %}|{% block other scoped %}O{% endblock other %}"},
    {"{{ raise_exception('bad ' ~ 1) }}"},
    {"{{ strftime_now('%Y-%m-%d %A %B %d %b %a %H:%M:%S %j %p %y %-d %e %U %W %w %u %V %G %C %%') }}"},
    {"{{ strftime_now('%c|%x|%X|%D|%F|%T|%R|%r|%I|%M') }}"},
    {"{{ range(3) }} {{ range(3)|list }} {{ range(1, 10, 3)|list }} {{ range(5, 0, -2)|list }} {{ range(2, 1)|list }}"},
    {"{{ dict(a=1, b=[1, 2]) }} {{ dict([('x', 1), ['y', 2]]) }} {{ dict({'k': 'v'}, k2='v2') }} {{ dict() }}"},
    {"{% set c = cycler('a', 'b') %}{{ c.next() }}{{ c.next() }}{{ c.next() }}{{ c.current }}{% set j = joiner('|') %}"
     "{% for i in range(3) %}{{ j() }}{{ i }}{% endfor %}"},
    {"{% set l = [1] %}{% set _ = l.append(2) %}{{ l }}{{ l.append(3) }}{{ l|length }}", "{}", kMutable},
});

Register whitespace("whitespace", {
    {"  {% if true %}\n  x\n  {% endif %}\ny\n"},
    {"  {% if true %}\n  x\n  {% endif %}\ny\n", "{}", kPlain},
    {"{%- if true -%}  x  {%- endif -%}  y"},
    {"a  {{- ' b ' -}}  c\n  d {{ 'e' -}}\n\n f"},
    {"  {%+ if true %}\nx{% endif +%}\ny"},
    {"  {%+ if true %}\nx{% endif +%}\ny", "{}", kPlain},
    {"  {# c #}\nx\n  {#- d #}\ny"},
    {"{{ x }}\n"},
    {"x\n\n"},
    {"a\r\nb{{ 'c\r\nd' }}\re\r\n{% if true %}\r\nf{% endif %}\r\n"},
    {"{{ 1 }}  {% if true %}x{% endif %}"},
    {"   {% if true %}x{% endif %}"},
    {"\t{% if true %}\n\tx\n\t{% endif %}\n"},
    {"  {% raw %}\n{{x}}\n  {% endraw %}\nz"},
    {"{% if true -%}\n\n\n   a\n{%- endif %}"},
    {"{%- for m in msgs %}\n    {%- if m.role == 'user' %}\n        {{- '<u>' + m.content }}\n    {%- else %}\n"
     "        {{- '<o>' }}\n    {%- endif %}\n{%- endfor %}\n"},
    {"{% for i in items %}\n  {{ i }}\n{% endfor %}\n"},
    {"{% for i in items %}\n  {{ i }}\n{% endfor %}\n", "{}", kPlain},
    {"a\u00a0 {%- if true %}b{% endif %}"},
    {"\u00a0{% if true %}x{% endif %}"},
    {"{% macro m() %}\n  inner\n{% endmacro %}\n[{{ m() }}]"},
    {"x {%- if true %} y {% endif -%} z"},
});

Register expressions("expressions", {
    {"{{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 7 % -3 }} {{ 2 ** 10 }} {{ 2 ** -1 }} {{ 7 / 2 }} {{ 6 / 2 }}"},
    {"{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ -2 ** 2 }} {{ 2 ** 3 ** 2 }} {{ 10 - 2 - 3 }} {{ 2 * 3 % 4 }} {{ +1 }} {{ -(-2) }}"},
    {"{{ 7.5 // 2 }} {{ -7.5 % 2 }} {{ 0.1 + 0.2 }} {{ 1e20 * 10 }} {{ 1 / 3 }} {{ 2.0 }} {{ 1e-5 }} {{ 100.0 }} {{ 1e16 }}"
     " {{ 123456789012345678.0 }} {{ -0.0 }} {{ 1.5e300 * 1e10 }} {{ 5e-324 }} {{ 0.1 * 3 }}"},
    {"{{ true + true }} {{ true * 3 }} {{ -true }} {{ 1 + 1.0 }} {{ 3 // 1.5 }} {{ 2 ** 0.5 }} {{ 10 ** 18 }}"},
    {"{{ 'ab' ~ 1 ~ none ~ true ~ 1.0 ~ [1] }} {{ 'ab' * 3 }} {{ 3 * 'x' }} {{ 'a' + 'b' }} [{{ 'x' * 0 }}] [{{ 'x' * -1 }}]"},
    {"{{ [1, 2] + [3] }} {{ [1] * 3 }} {{ (1,) + (2,) }} {{ 2 * (1, 'a') }} {{ [0] * true }}"},
    {"{{ 1 < 2 < 3 }} {{ 1 < 3 < 2 }} {{ 'a' < 'b' }} {{ 'B' < 'a' }} {{ [1, 2] < [1, 3] }} {{ [1] < [1, 0] }}"
     " {{ 1 == 1.0 }} {{ true == 1 }} {{ none == none }} {{ 'a' != 'a' }} {{ [1] == [1] }} {{ (1,) == [1] }}"
     " {{ {'a': 1, 'b': 2} == {'b': 2, 'a': 1} }} {{ 2 >= 2.0 }} {{ 'é' > 'z' }}"},
    {"{{ 'a' in 'cat' }} {{ 2 in [1, 2] }} {{ 'k' in {'k': 1} }} {{ 3 not in [1] }} {{ 'x' in missing }} {{ 1.0 in [1] }}"
     " {{ 'a' in ('a',) }} {{ 'ell' in 'hello' }} {{ '' in 'x' }}"},
    {"{{ n or 'd' }} {{ 0 and 1 }} {{ 1 and 'y' }} {{ not 0 }} {{ not [] }} {{ '' or [] }} {{ none or none }}"
     " {{ not x == 2 }} {{ not x is defined }}"},
    {"{{ 'a' if true else 'b' }} [{{ 'a' if false }}] {{ ('a' if false) is defined }} {{ 1 if x else 2 if n else 3 }}"},
    {"{{ 'hello'[1:3] }} {{ 'hello'[::-1] }} {{ [1, 2, 3, 4][-2:] }} {{ [1, 2, 3, 4][::2] }} {{ 'héllo'[1] }}"
     " {{ 'abc'[-1] }} {{ [1, 2, 3][5:] }} {{ range(10)[2:8:2] }} {{ [1, 2, 3][:-1] }} {{ 'abc'[1:] }} {{ (1, 2, 3)[1:] }}"
     " {{ [1, 2, 3][-10:10] }} {{ 'abcdef'[4:1:-1] }}"},
    {"{{ d.a }} {{ d['a'] }} {{ d['items'] }} {{ d.items()|list }} {{ d.get('x', 5) }} {{ l.0 }} {{ l[-1] }} {{ l.1.1.0 }}"
     " {{ l[1][1][1] }} {{ users[0].name }} {{ users.0['age'] }} {{ data.params.units[1] }}"},
    {"{{ [1, 'two', none, true, 1.5, (1, 2), {'k': 'v'}] }} {{ {} }} {{ () }} {{ (1) }} {{ (1,) }} {{ 0x1f }} {{ 0o17 }}"
     " {{ 0b101 }} {{ 1_000 }} {{ 1_0.5 }} {{ 1e3 }} {{ 2E-3 }} {{ True }} {{ None }} {{ False }}"},
    {R"~({{ 'a\tb\\n\x41\u00e9\N{BULLET}\101\'\"' }} {{ "q\"uote" }} {{ 'a' 'b' "c" }} {{ '\é\q' }})~"},
    {R"~({{ ["it's", 'say "hi"', "both ' \"", "\n\t\x00\x7f", "é ünï \u00a0 \u200b 😀 \u2028", "\\"] }})~"},
    {"{{ {'a': 1, 'b': [none, true]}|string }} {{ (1, 'a')|string }} {{ [[], {}, ()] }} {{ {1: 'int', 1.5: 'f', none: 'n',"
     " true: 't', (1, 2): 'tuple'} }}"},
    {"{% macro m(a, b) %}{{ a }}{{ b }}{% endmacro %}{{ m(*[1, 2]) }}{{ m(**{'a': 3, 'b': 4}) }}{{ m(5, *[6]) }}"},
    {"{{ 1, 2 }} {{ ('a', none) }}"},
    {"{{ x.0 }}|{{ missing.0 is defined }}", R"~({"x": ["first"]})~"},
    {"{{ users|map(attribute='age')|sum / users|length }} {{ (users|length) * 2 }} {{ users|length * 2 }}"},
    {"{{ 1000000 * 1000000 }} {{ 9007199254740993 }} {{ 2 ** 62 }} {{ -2 ** 63 }} {{ 12345678901234567 / 10 }}"},
});

Register undefined("undefined", {
    {"[{{ missing }}]{{ missing is defined }}{{ missing|default('d') }}{{ missing is undefined }}"},
    {"{% if missing %}t{% else %}f{% endif %}{% for v in missing %}x{% else %}none{% endfor %}"},
    {"[{{ d.missing }}][{{ d['missing'] }}][{{ n.attr }}][{{ items[7] }}][{{ 'abc'.nomethod }}][{{ x.real }}]"},
    {"{{ d.missing.deeper }}"},
    {"{{ d.missing.strip() }}"},
    {"{{ missing.attr }}"},
    {"{{ missing + 1 }}"},
    {"{{ 1 + missing }}"},
    {"{{ 'a' ~ missing ~ 'b' }} {{ missing == missing }} {{ missing != 1 }} {{ missing|length }} {{ missing|list }}"
     " [{{ missing|string }}] [{{ missing|upper }}] [{{ missing|join(',') }}] [{{ missing|trim }}] {{ missing|count }}"},
    {"{{ missing|int }}"},
    {"{{ missing|float }}"},
    {"{{ missing|tojson }}"},
    {"[{{ missing|first }}][{{ missing|last }}][{{ []|first }}][{{ missing|items|list }}][{{ missing|map('upper')|list }}]"},
    {"{{ missing[0] }}"},
    {"{{ missing() }}"},
    {"{{ 'abc'.nomethod() }}"},
    {"{{ items[7].x }}"},
    {"{{ missing is iterable }}{{ missing is sequence }}{{ missing is callable }}{{ missing is none }}{{ missing is string }}"
     "{{ missing is mapping }}{{ missing is number }}"},
    {"{% set ns = namespace() %}{{ ns.missing.x }}"},
    {"{% for i in items %}{{ loop.previtem is defined }}{{ loop.nextitem is defined }} {% endfor %}"},
    {"{% macro m(a) %}[{{ a }}]{{ a is defined }}{% endmacro %}{{ m() }}"},
    {"[{{ '%s' % missing }}]"},
    {"{{ missing < 1 }}"},
    {"{{ -missing }}"},
    {"{{ n + 1 }}"},
    {"{{ n.x.y }}"},
    {"{% for a, b in missing %}{% endfor %}ok"},
    {"{% set a, b = missing %}"},
    {"{{ missing|abs }}"},
    {"{{ missing|round }}"},
    {"{{ missing|dictsort }}"},
    {"{{ missing|indent }}"},
    {"{{ missing in [1] }} {{ [missing] }} {{ missing|sort }} [{{ missing|sum }}] [{{ missing|min }}] {{ missing|unique|list }}"
     " {{ missing|batch(2)|list }} {{ missing|reverse|list }} {{ missing|select|list }} [{{ missing|wordcount }}]"
     " [{{ missing|capitalize }}] [{{ missing|replace('a', 'b') }}] {{ missing|e }}|{{ missing|safe }}|"},
});

Register filters("filters", {
    {"{{ -3|abs }} {{ (-2.5)|abs }} {{ true|abs }} {{ -0.0|abs }}"},
    {"[{{ d|attr('a') }}] {{ d|attr('items') is callable }} {{ users|first|attr('name') }}"},
    {"{{ [1, 2, 3, 4, 5]|batch(2)|list }} {{ [1, 2, 3]|batch(2, 'x')|list }} {{ []|batch(3)|list }}"},
    {"{{ 'hELLO wORLD'|capitalize }} {{ 'ßa'|capitalize }} {{ ''|capitalize }} {{ \"'quoted\"|capitalize }}"},
    {"[{{ 'ab'|center(7) }}][{{ 'ab'|center(6) }}][{{ 'abc'|center(2) }}][{{ 'é'|center(4) }}]"},
    {"{{ [1, 2]|length }} {{ 'héllo'|length }} {{ {'a': 1}|count }} {{ range(7)|length }} {{ d.items()|length }}"},
    {"{{ n|default('x') }} {{ ''|default('x', true) }} {{ 0|d('z', boolean=true) }} {{ false|default('y') }}"
     " [{{ missing|default }}] {{ missing|default(none) }}"},
    {"{{ {'b': 1, 'A': 2, 'c': 0}|dictsort }} {{ {'b': 1, 'A': 2}|dictsort(true) }}"
     " {{ {'b': 1, 'a': 2}|dictsort(by='value', reverse=true) }}"},
    {R"~({{ '<a href="x">&''</a>'|e }} {{ '<b>'|safe|e }} {{ ('<'|e) + '<' }} {{ '<' + ('<'|e) }} {{ 5|escape }}
 {{ '<b>'|safe|forceescape }} {{ ('<'|e) ~ '<' }})~"},
    {"{{ 1|filesizeformat }} {{ 999|filesizeformat }} {{ 1000|filesizeformat }} {{ 1536|filesizeformat(true) }}"
     " {{ 1e12|filesizeformat }} {{ '2048'|filesizeformat(binary=true) }} {{ 1e30|filesizeformat }}"},
    {"{{ [3, 4]|first }} {{ 'abc'|last }} {{ {'x': 1, 'y': 2}|last }} {{ (1, 2)|first }} {{ range(4)|last }}"
     " {{ users|first }}"},
    {"{{ '3.5'|float }} {{ 'x'|float }} {{ 'x'|float(1.5) }} {{ 3|float }} {{ ' 1e3 '|float }} {{ 'inf'|float }}"
     " {{ '1_0.5'|float }} {{ n|float }} {{ true|float }}"},
    {"{{ '42'|int }} {{ '3.9'|int }} {{ 3.9|int }} {{ -3.9|int }} {{ 'ff'|int(base=16) }} {{ '0x1f'|int(0, 16) }}"
     " {{ 'z'|int(-1) }} {{ n|int }} {{ true|int }} {{ ' 12 '|int }} {{ '1_000'|int }} {{ '-7'|int }} {{ '0b11'|int(0, 0) }}"
     " {{ '1e2'|int }} {{ 'nan'|int }}"},
    {"{{ '%s-%d'|format('a', 3) }} {{ '%(x)s'|format(x=1) }} {{ '%5.2f|%-4s|%03d'|format(3.14159, 'ab', 7) }}"},
    {"{% for g in users|groupby('city') %}{{ g.grouper }}:{{ g.list|map(attribute='name')|join(',') }};{% endfor %}"
     "{% for city, us in users|groupby('city', case_sensitive=true) %}{{ city }}={{ us|length }};{% endfor %}"},
    {"{{ users|groupby('age')|map(attribute='grouper')|list }} {{ [{'a': 1}, {'b': 2}]|groupby('a', default=0)|list }}"},
    {"[{{ 'a\nb\n\nc'|indent }}][{{ 'a\nb'|indent(2, true) }}][{{ 'a\n\nb'|indent('> ', blank=true) }}]"
     "[{{ 'x\r\ny\u2028z'|indent(1) }}][{{ ''|indent(first=true) }}]"},
    {"{{ [1, 'a', none]|join(', ') }} {{ users|join('/', attribute='name') }} {{ 'abc'|join('-') }} {{ [[1], 2]|join }}"},
    {"{{ 'ab'|list }} {{ {'k': 1}|list }} {{ range(3)|list }} {{ (1, 2)|list }} {{ [1, 2]|select|list|list }}"},
    {"{{ 'ÀbC Σ'|lower }} {{ 'straße ǆ'|upper }} {{ 'ΑΣ'|lower }} {{ 'İ'|lower|length }}"},
    {"{{ {'a': 1, 'b': [2]}|items|list }}"},
    {"{{ users|map(attribute='name')|list }} {{ ['a', 'b']|map('upper')|list }} {{ [1.5, 2.4]|map('round')|list }}"
     " {{ [{'a': {'b': 1}}]|map(attribute='a.b')|list }} {{ users|map(attribute='zip', default='-')|list }}"
     " {{ ['x', 'y']|map('replace', 'x', 'z')|list }} {{ [] | map('upper') | list }}"},
    {"{{ [3, 1, 2]|min }} {{ [3, 1, 2]|max }} {{ ['b', 'A', 'c']|min }} {{ ['b', 'A', 'c']|max(case_sensitive=true) }}"
     " {{ users|max(attribute='age') }} {{ users|min(attribute='age') }} [{{ []|min }}]"},
    {"{{ {'a': [1, 2], 'b': 'x'}|pprint }} {{ 'str'|pprint }}"},
    {"{{ [1, 2, 3, 4]|select('odd')|list }} {{ [1, 2, 3, 4]|reject('even')|list }} {{ [0, 1, '', 'a', none]|select|list }}"
     " {{ [1, 5, 10]|select('gt', 3)|list }} {{ ['a', 'b']|select('in', 'abc')|list }} {{ [1, 2]|reject('==', 1)|list }}"
     " {{ ['a', 1]|select('string')|list }} {{ [1, 2, 3]|select('divisibleby', 3)|list }}"},
    {"{{ msgs|selectattr('role', 'equalto', 'user')|map(attribute='content')|list }}"
     " {{ msgs|rejectattr('role', 'eq', 'user')|list|length }} {{ msgs|selectattr('tool_calls')|list|length }}"
     " {{ msgs|selectattr('tool_calls', 'defined')|list|length }} {{ msgs|rejectattr('content')|map(attribute='role')|list }}"
     " {{ msgs|selectattr('role', 'in', ['system', 'assistant'])|map(attribute='role')|join(',') }}"},
    {"{{ 'aaa'|replace('a', 'b', 2) }} {{ 'abc'|replace('', '-') }} {{ 'a.b'|replace('.', '') }} {{ 12|replace(1, 3) }}"},
    {"{{ 'abc'|reverse }} {{ [1, 2, 3]|reverse|list }} {{ {'a': 1, 'b': 2}|reverse|list }} {{ (1, 2)|reverse|list }}"
     " {{ range(3)|reverse|list }} {{ [1, 2]|select|reverse }}"},
    {"{{ 2.5|round }} {{ 3.5|round }} {{ 2.675|round(2) }} {{ 2.1|round(0, 'ceil') }} {{ 2.9|round(method='floor') }}"
     " {{ 42|round }} {{ 1234|round(-2) }} {{ 1250|round(-2) }} {{ -0.5|round }} {{ 1.23456|round(3) }} {{ 1e300|round(2) }}"
     " {{ 0.125|round(2) }} {{ 5|round(1, 'ceil') }}"},
    {"{{ '<b>'|safe }} {{ 12|string ~ 'x' }} {{ [1, 'a']|string }} {{ n|string }} {{ '<'|safe|string }}"},
    {"{{ [1, 2, 3, 4, 5]|slice(2)|list }} {{ [1, 2, 3, 4, 5]|slice(3, 0)|list }} {{ []|slice(2)|list }}"},
    {"{{ [3, 1, 2]|sort }} {{ ['b', 'A', 'c']|sort }} {{ ['b', 'A', 'c']|sort(case_sensitive=true) }}"
     " {{ users|sort(attribute='age', reverse=true)|map(attribute='name')|list }}"
     " {{ users|sort(attribute='city,name')|map(attribute='name')|join(',') }} {{ [2, 1]|sort(true) }}"
     " {{ [(2, 'b'), (1, 'z'), (2, 'a')]|sort }} {{ {'b': 1, 'a': 2}|sort }}"},
    {"{{ [1, 2, 3]|sum }} {{ users|sum(attribute='age') }} {{ [1.5, 2]|sum(start=10) }} {{ [[1], [2]]|sum(start=[]) }}"},
    {"{{ 'hello wORLD-foo (bar) [baz] {q} <t> x_y'|title }} {{ 'ßx'|title }} {{ ''|title }}"},
    {"[{{ '  x  '|trim }}][{{ 'xxaxx'|trim('x') }}][{{ '\u00a0x\u3000'|trim }}][{{ '\u200bx'|trim }}][{{ '\tx\n'|trim }}]"},
    {"{{ 'hello world foo bar baz qux'|truncate(12) }} {{ 'hello world foo'|truncate(9, true) }} {{ 'short'|truncate(3) }}"
     " {{ 'hello world foo bar'|truncate(10, end='~', leeway=0) }} {{ 'abcdefghijklmnop'|truncate(10, false, '..', 0) }}"},
    {"{{ [1, 2, 1, 3]|unique|list }} {{ ['a', 'A', 'b']|unique|list }} {{ ['a', 'A']|unique(case_sensitive=true)|list }}"
     " {{ users|unique(attribute='city')|map(attribute='name')|list }} {{ [1, 1.0, true]|unique|list }}"},
    {"{{ 'Hello, world! it_s 42 élan'|wordcount }} {{ ''|wordcount }} {{ '--'|wordcount }}"},
    {"{{ data|tojson }}\n{{ data|tojson(indent=2) }}\n{{ data|tojson(sort_keys=true) }}\n{{ 'é\"\\n'|tojson }}"
     " {{ 'é😀'|tojson(ensure_ascii=true) }} {{ [1.0, 1e20, none, true, -0.0]|tojson }} {{ {1: 'a', none: 'b', 1.5: 'c',"
     " false: 'd'}|tojson }}\n{{ data|tojson(separators=(',', ':')) }} {{ (1, 2)|tojson }} {{ [[], {}]|tojson(indent=2) }}"},
    {"{{ data|tojson(indent='\t') }}|{{ [1, [2]]|tojson(indent=0) }}|{{ {'a': 1}|tojson(4) }}|{{ 'x'|tojson(false, 2) }}"},
    {"{{ ('<b>'|safe + '<i>') }} {{ '<i>' + '<b>'|safe }} {{ ('<b>'|safe)|upper }} {{ '<b>'|safe|length }}"
     " {{ ('a'|safe) is escaped }} {{ 'a' is escaped }}"},
    {"{{ 'abc'|random in 'abc' }} {{ [7]|random }} [{{ []|random }}]"},
});

Register tests("tests", {
    {"{{ 3 is odd }} {{ 3 is even }} {{ 9 is divisibleby 3 }} {{ 9 is divisibleby(4) }} {{ x is defined }}"
     " {{ n is none }} {{ 'a' is string }} {{ 1.5 is number }} {{ true is number }} {{ d is mapping }} {{ d is iterable }}"
     " {{ items is sequence }} {{ 'ab' is sequence }} {{ 1 is iterable }} {{ d.keys() is sequence }}"},
    {"{{ true is boolean }} {{ 1 is boolean }} {{ true is true }} {{ 1 is true }} {{ false is false }} {{ 0 is false }}"
     " {{ 1 is integer }} {{ true is integer }} {{ 1.0 is integer }} {{ 1.0 is float }} {{ 'abc' is lower }}"
     " {{ 'aBc' is lower }} {{ 'ABC' is upper }} {{ '1' is upper }}"},
    {"{{ n is sameas none }} {{ true is sameas true }} {{ items is sameas items }} {{ [1] is sameas [1] }}"
     " {{ ('a'|e) is escaped }} {{ 'a' is in 'abc' }} {{ 2 is in [1, 2] }} {{ 1 is eq 1 }} {{ 1 is == 2 }} {{ 1 is ne 2 }}"
     " {{ 1 is != 1 }} {{ 1 is lt 2 }} {{ 1 is le 1 }} {{ 1 is gt 2 }} {{ 2 is ge 3 }} {{ 'a' is equalto 'a' }}"
     " {{ 3 is greaterthan 2 }} {{ 3 is lessthan 2 }} {{ 1 is < 2 }} {{ 1 is <= 0 }} {{ 2 is > 1 }} {{ 2 is >= 2 }}"},
    {"{{ range is callable }} {{ 'x' is callable }} {{ 'upper' is filter }} {{ 'nope' is filter }} {{ 'odd' is test }}"
     " {{ x is not none }} {{ x is not divisibleby 2 }} {{ not x is odd }} {{ x is odd or x is even }}"
     " {{ (x is even) and (n is none) }} {{ x is gt 1 and x is lt 3 }} {{ x is divisibleby(2) }}"},
    {"{% macro m() %}{% endmacro %}{{ m is callable }} {{ loop is defined }}{% for i in [1] %} {{ loop is iterable }}"
     " {{ loop is sequence }}{% endfor %} {{ namespace() is iterable }} {{ users|select is sequence }}"
     " {{ users|select is iterable }} {{ range(2) is sequence }}"},
});

Register methods("methods", {
    {"{{ 'a,b,,c'.split(',') }} {{ ' a  b '.split() }} {{ 'a b c'.split(none, 1) }} {{ 'a,b,c'.rsplit(',', 1) }}"
     " {{ 'a b c'.rsplit(maxsplit=1) }} {{ ''.split() }} {{ ''.split(',') }} {{ 'a\u00a0b'.split() }}"},
    {"{{ 'x'.upper() }} {{ 'X'.lower() }} [{{ '  x '.strip() }}] {{ 'xax'.strip('x') }} {{ '..a'.lstrip('.') }}"
     " {{ 'a..'.rstrip('.') }} {{ 'Hello'.startswith('He') }} {{ 'Hello'.endswith(('lo', 'x')) }}"
     " {{ 'Hello'.startswith('l', 2) }} {{ 'Hello'.startswith('l', 2, 3) }} {{ 'a-b'.replace('-', '+') }}"
     " {{ 'aaa'.replace('a', 'b', 1) }}"},
    {"{{ '{} {}'.format(1, 'x') }} {{ '{0}{1}{0}'.format('a', 'b') }} {{ '{name:>6}|{x:.2f}|{y:05d}|{z:,}'.format("
     "name='ab', x=3.14159, y=42, z=1234567) }} {{ '{:^7}'.format('mid') }} {{ '{!r}'.format('q') }}"
     " {{ '{0[a]}{1[0]}'.format({'a': 5}, 'xy') }} {{ '{{}}{}'.format(1) }} {{ '{:*<5}|{:x}|{:#o}|{:+.1e}'.format('a',"
     " 255, 8, 12345.678) }} {{ '{:.3}|{}|{:g}|{:%}|{:08.3f}'.format(1.0, 0.1, 1e-7, 0.25, -3.14159) }}"
     " {{ '{:>{w}}'.format('x', w=4) }} {{ '{0.name}'.format(users[0]) }} {{ '{:}|{:5}|{:<5}|'.format(none, true, 12) }}"},
    {"{{ ', '.join(['a', 'b']) }} {{ 'abcabc'.find('c') }} {{ 'abc'.rfind('z') }} {{ 'aaa'.count('a') }}"
     " {{ 'hello world'.title() }} {{ \"they're bill's\".title() }} {{ 'Hello'.swapcase() }} {{ 'ab'.center(6, '*') }}"
     " {{ 'ab'.ljust(4, '.') }}|{{ 'ab'.rjust(4) }} {{ '42'.zfill(5) }} {{ '-42'.zfill(5) }} {{ 'a=b=c'.partition('=') }}"
     " {{ 'a=b=c'.rpartition('=') }} {{ 'x'.partition(',') }} {{ 'prefix_x'.removeprefix('prefix_') }}"
     " {{ 'x.py'.removesuffix('.py') }} {{ 'ab\ncd\r\nef\n'.splitlines() }} {{ 'a\nb'.splitlines(true) }}"},
    {"{{ '123'.isdigit() }} {{ 'abc'.isalpha() }} {{ 'Ab'.islower() }} {{ '   '.isspace() }} {{ 'Title Case'.istitle() }}"
     " {{ 'x1'.isalnum() }} {{ 'abc'.index('c') }} {{ ''.isalpha() }} {{ '½'.isnumeric() }} {{ '½'.isdigit() }}"
     " {{ 'x_1'.isidentifier() }} {{ '1x'.isidentifier() }} {{ 'é'.isascii() }} {{ 'Hello'.capitalize() }}"
     " {{ 'ABC'.casefold() }} {{ 'aBc'.isupper() }} {{ '\t'.isprintable() }}"},
    {"{{ '%s and %s' % ('a', 'b') }} {{ '%d%%' % 50 }} {{ '%r' % 'x' }} {{ '%x %X %o %#x' % (255, 255, 8, 255) }}"
     " {{ '%e' % 12345.678 }} {{ '%g %g %G' % (0.0001, 1e20, 1e-10) }} {{ '%+d % d' % (5, 5) }} {{ '%-5s|%5s' % ('a', 'b') }}"
     " {{ '%.3s' % 'abcdef' }} {{ '%(a)s-%(b)s' % {'a': 1, 'b': 2} }} {{ '%c%c' % (65, 'z') }} {{ '%s' % [1, 2] }}"
     " {{ '%s' % n }} {{ '%5.1f|%-8.3e|%08.2f' % (-2.25, 1.5, -3.14159) }} {{ '%d' % 3.99 }} {{ '%s' % {'k': 1} }}"
     " {{ '%i|%u' % (7, 8) }} {{ '%*d|%-*d|%.*f' % (4, 1, 3, 2, 2, 3.14159) }} {{ 'none' % () }} {{ '%a' % 'é' }}"},
    {"{{ '%.2444444444s' % 'x' }}"},
    {"{{ '{:.99999999999999999999}'.format('x') }}"},
    {"{% set l = [1, 2, 3] %}{{ l.pop() }}{{ l.pop(0) }}{{ l }}{{ l.clear() }}{{ l }} {{ messages.pop(-1) }}{{ messages }}",
     R"~({"messages": [{"role": "user"}, {"role": "assistant"}]})~"},
    {"{{ [1, 2, 1].count(1) }} {{ [1, 2, 3].index(2) }} {{ (1, 2).index(2) }} {{ [1, 2].copy() }} {{ (1, 1).count(1) }}"
     " {{ range(5).index(3) }}"},
    {"{{ d.keys()|list }} {{ d.values()|list }} {{ d.items()|list }} {{ d.get('a') }} {{ d.get('zz') }}"
     " {{ d.get('zz', 'dflt') }} {{ d.keys() }} {{ d.values() }} {{ d.items() }} {{ d.copy() }} {{ {}.items() }}"},
    {"{{ data.params.items()|list }} {{ data['params']['city'].lower() }} {{ users[1]['name'].upper() }}"
     " {{ data.name.split('_')|join(' ') }}"},
});

Register runtimeErrors("runtime errors", {
    {"{{ 'a' + 1 }}"},
    {"{{ 1 + 'a' }}"},
    {"{{ n + 'a' }}"},
    {"{{ 'a' + n }}"},
    {"{{ [1] + 'a' }}"},
    {"{{ [1] + (1,) }}"},
    {"{{ {} + {} }}"},
    {"{{ 'a' - 'b' }}"},
    {"{{ 1 / 0 }}"},
    {"{{ 1 // 0 }}"},
    {"{{ 1 % 0 }}"},
    {"{{ 1.5 / 0 }}"},
    {"{{ 1.5 // 0 }}"},
    {"{{ 1.5 % 0 }}"},
    {"{{ 0 ** -1 }}"},
    {"{{ 1 < 'a' }}"},
    {"{{ [1] < 'a' }}"},
    {"{{ none > 1 }}"},
    {"{{ [1, 'a'] <= [1, 2] }}"},
    {"{{ -'a' }}"},
    {"{{ 'a' * 'b' }}"},
    {"{{ 'a' * 1.5 }}"},
    {"{{ [1] * [1] }}"},
    {"{{ 1 in 'abc' }}"},
    {"{{ 1 in 5 }}"},
    {"{{ [1] in {} }}"},
    {"{{ 'x' in namespace() }}"},
    {"{% for v in 5 %}{% endfor %}"},
    {"{% for v in n %}{% endfor %}"},
    {"{% for a, b in [1] %}{% endfor %}"},
    {"{% for a, b in [[1]] %}{% endfor %}"},
    {"{% for a, b in ['abc'] %}{% endfor %}"},
    {"{% set a, b, c = [1, 2] %}"},
    {"{{ x() }}"},
    {"{{ range(1, 2, 0) }}"},
    {"{{ range(200000) }}"},
    {"{{ range('a') }}"},
    {"{{ range() }}"},
    {"{{ 5|items|list }}"},
    {"{{ 5|length }}"},
    {"{{ n|first }}"},
    {"{{ n|last }}"},
    {"{{ users|select|last }}"},
    {"{{ 5|list }}"},
    {"{{ 'a'|round }}"},
    {"{{ 1.5|round(2, 'up') }}"},
    {"{{ [1, 'a']|sort }}"},
    {"{{ [[1]]|unique|list }}"},
    {"{{ d|dictsort(by='x') }}"},
    {"{{ 'x'|indent(1.5) }}"},
    {"{{ '%s'|format(1, x=2) }}"},
    {"{{ 'abc'|truncate(2) }}"},
    {"{{ users|map|list }}"},
    {"{{ users|selectattr|list }}"},
    {"{{ [1]|join(1) }}"},
    {"{{ raise_exception('Custom: ' ~ 42) }}"},
    {"{{ raise_exception(12) }}"},
    {"{{ {[1]: 2} }}"},
    {"{{ d.pop('a') }}"},
    {"{{ [].pop() }}"},
    {"{{ [1].pop(3) }}"},
    {"{{ [1].sort() }}"},
    {"{{ [1].insert(0, 1) }}"},
    {"{{ d.update({}) }}"},
    {"{% set x = 1 %}{% set x.a = 1 %}"},
    {"{% set nope.a = 1 %}"},
    {"{% macro m() %}{% endmacro %}{{ m(1) }}"},
    {"{% macro m() %}{% endmacro %}{{ m(z=1) }}"},
    {"{% macro m() %}{{ caller() }}{% endmacro %}{{ m() }}"},
    {"{% macro m(a, b) %}{% endmacro %}{{ m(1, a=2) }}"},
    {"{% extends 'base.html' %}"},
    {"{% include 'x.html' %}"},
    {"{% import 'x.html' as x %}"},
    {"{% from 'x.html' import a, b as c %}"},
    {"{{ 'abc'.split('') }}"},
    {"{{ 'x'.center(5, 'ab') }}"},
    {"{{ 'x'.startswith(1) }}"},
    {"{{ 'x'.strip(1) }}"},
    {"{{ ','.join([1]) }}"},
    {"{{ 'abc'.index('z') }}"},
    {"{{ [1].index(5) }}"},
    {"{{ [1, 2][::0] }}"},
    {"{{ '{} {}'.format(1) }}"},
    {"{{ '{x}'.format() }}"},
    {"{{ '{'.format() }}"},
    {"{{ '}'.format() }}"},
    {"{{ '{:d}'.format('a') }}"},
    {"{{ '{:s}'.format(1) }}"},
    {"{{ '{:+}'.format('a') }}"},
    {"{{ '{:x}'.format(none) }}"},
    {"{{ '{:.2d}'.format(1) }}"},
    {"{{ '{0}{}'.format(1, 2) }}"},
    {"{{ '%s %s' % 'a' }}"},
    {"{{ '%d' % 'x' }}"},
    {"{{ '%x' % 1.5 }}"},
    {"{{ '%f' % 'x' }}"},
    {"{{ 'x' % 1 }}"},
    {"{{ '%q' % 1 }}"},
    {"{{ '%' % () }}"},
    {"{{ '%(a)s' % 1 }}"},
    {"{{ '%(zz)s' % {'a': 1} }}"},
    {"{{ '%c' % 'ab' }}"},
    {"{% set ns = namespace() %}{{ ns|tojson }}"},
    {"{{ {(1, 2): 1}|tojson }}"},
    {"{{ range(3)|tojson }}"},
    {"{{ d.keys()|tojson }}"},
    {"{% for i in [1] %}{{ loop.cycle() }}{% endfor %}"},
    {"{% for i in [1] %}{{ loop(items) }}{% endfor %}"},
    {"{{ dict(1, 2) }}"},
    {"{{ dict([(1, 2, 3)]) }}"},
    {"{{ dict([1]) }}"},
    {"{{ namespace(1, 2) }}"},
    {"{{ strftime_now(5) }}"},
    {"{{ raise_exception() }}"},
    {"{{ 1|abs(2) }}"},
    {"{{ 'x'|upper(1) }}"},
    {"{{ 'x'|trim(1) }}"},
    {"{{ 'x'|indent(nope=1) }}"},
    {"{{ 'a' in 1.5 }}"},
    {"{{ '{:,}'.format('x') }}"},
});

Register syntaxErrors("syntax errors", {
    {"{% if x %}"},
    {"{% for v in items %}{% endif %}"},
    {"{% for v in items %}{% if true %}{% endfor %}"},
    {"{% endfor %}"},
    {"{% foo %}"},
    {"{% for v in items %}{% foo %}{% endfor %}"},
    {"{{ }}"},
    {"{{ 1 + }}"},
    {"{{ (1 }}"},
    {"{{ [1, 2 }}"},
    {"{{ 'abc }}"},
    {"{{ x | }}"},
    {"{% set %}"},
    {"{{ x is }}"},
    {"line one\nline two {{ ok }}\n{% if %}\n"},
    {"{# unclosed"},
    {"{% raw %}never closed"},
    {"{{ 1 @ 2 }}"},
    {"{% macro m(a=1, b) %}{% endmacro %}"},
    {"{% for loop in items %}{% endfor %}"},
    {"{% for a, loop in items %}{% endfor %}"},
    {"{{ x|nofilter }}"},
    {"{% if false %}{{ x|nofilter }}{% endif %}ok"},
    {"{% if true %}{{ x|nofilter }}{% endif %}"},
    {"{{ x|nofilter if false else 1 }}"},
    {"{% if true %}{% for i in [1] %}{{ i|nofilter }}{% endfor %}{% endif %}"},
    {"{{ x is notest }}"},
    {"{% if x is notest %}{% endif %}"},
    {"{% set 1 = 2 %}"},
    {"{% set true = 2 %}"},
    {"{% macro none() %}{% endmacro %}"},
    {"{% call m %}{% endcall %}"},
    {"{% if %}{% endif %}"},
    {"{{ 1 if }}"},
    {"{% block a-b %}{% endblock %}"},
    {R"~({{ "\xZZ" }})~"},
    {R"~({{ "\u12" }})~"},
    {"{{ ) }}"},
    {"{{ x.1.0 }}", R"~({"x": [0, ["a", "b"]]})~"},
    {"{{ x. }}"},
    {"{{ x.'a' }}"},
    {"{{ f(a=1, 2) }}"},
    {"{{ f(**a, *b) }}"},
    {"{% for %}{% endfor %}"},
    {"{% for x %}{% endfor %}"},
    {"{% for x in %}{% endfor %}"},
    {"{% with %}{% endwith %}x"},
    {"{% with a %}{% endwith %}"},
    {"{% filter %}{% endfilter %}"},
    {"{% set x = 1 %}{% endset %}"},
    {"{% macro %}"},
    {"{{ 1 }}{% do x %}"},
    {"{{ 'a' is is string }}"},
    {"{{ x[} }}"},
    {"\n\n{{ x y }}"},
    {"{% if x %}{% else %}{% elif y %}{% endif %}"},
    {"{% if x %}{% else %}{% else %}{% endif %}"},
    {"{{ x = 1 }}"},
    {"{% set x = %}"},
    {"{{ 'é' ~ 1 @ }}"},
    {"{{ 1 }}{{ 2 }"},
    {"{% if x %}{{ 1 }"},
    {"{{ ¹ }}"},
});

// Templates in the style of published chat templates, over a conversation with
// tool calls, tool results and reasoning.
const char* kConversation = R"~({"messages": [
  {"role": "system", "content": "You are a helpful assistant.\n"},
  {"role": "user", "content": "  What's the weather in Paris (météo)? "},
  {"role": "assistant", "content": "<think>\nI should call the tool.\n</think>\n\nLet me check.",
   "tool_calls": [{"id": "call_0001", "type": "function",
                   "function": {"name": "get_weather", "arguments": {"city": "Paris", "units": ["c"], "days": 2}}}]},
  {"role": "tool", "name": "get_weather", "tool_call_id": "call_0001", "content": "{\"temp\": 21.5}"},
  {"role": "assistant", "reasoning_content": "Done.", "content": "It is 21.5 °C."},
  {"role": "user", "content": [{"type": "text", "text": "Thanks!"}, {"type": "image"}]}],
 "tools": [{"type": "function", "function": {"name": "get_weather", "description": "Weather for a city.",
   "parameters": {"type": "object", "properties": {"city": {"type": "string", "description": "City name"},
     "units": {"type": "array", "items": {"type": "string", "enum": ["c", "f"]}}, "days": {"type": "integer"}},
     "required": ["city"]}}}],
 "add_generation_prompt": true, "bos_token": "<s>", "eos_token": "</s>", "enable_thinking": false,
 "date_string": "26 Jul 2024"})~";

Register chatTemplates("chat templates", {
    {R"~({{- bos_token }}
{%- if custom_tools is defined %}{%- set tools = custom_tools %}{%- endif %}
{%- if not tools_in_user_message is defined %}{%- set tools_in_user_message = true %}{%- endif %}
{%- if not date_string is defined %}{%- set date_string = strftime_now("%d %b %Y") %}{%- endif %}
{%- if messages[0]['role'] == 'system' %}
    {%- set system_message = messages[0]['content']|trim %}
    {%- set messages = messages[1:] %}
{%- else %}
    {%- set system_message = "" %}
{%- endif %}
{{- "<|start_header_id|>system<|end_header_id|>\n\n" }}
{%- if tools is not none %}{{- "Environment: ipython\n" }}{%- endif %}
{{- "Cutting Knowledge Date: December 2023\n" }}
{{- "Today Date: " + date_string + "\n\n" }}
{{- system_message }}
{{- "<|eot_id|>" }}
{%- if tools_in_user_message and not tools is none %}
    {%- if messages | length != 0 %}
        {%- set first_user_message = messages[0]['content']|trim %}
        {%- set messages = messages[1:] %}
    {%- else %}
        {{- raise_exception("Cannot put tools in the first user message when there's no first user message!") }}
    {%- endif %}
    {{- '<|start_header_id|>user<|end_header_id|>\n\n' -}}
    {{- "Given the following functions, please respond with a JSON for a function call " }}
    {%- for t in tools %}
        {{- t | tojson(indent=4) }}
        {{- "\n\n" }}
    {%- endfor %}
    {{- first_user_message + "<|eot_id|>"}}
{%- endif %}
{%- for message in messages %}
    {%- if not (message.role == 'ipython' or message.role == 'tool' or 'tool_calls' in message) %}
        {{- '<|start_header_id|>' + message['role'] + '<|end_header_id|>\n\n'+ (message['content'] if message['content'] is string else message['content'][0]['text'])|trim + '<|eot_id|>' }}
    {%- elif 'tool_calls' in message %}
        {%- if not message.tool_calls|length == 1 %}
            {{- raise_exception("This model only supports single tool-calls at once!") }}
        {%- endif %}
        {%- set tool_call = message.tool_calls[0].function %}
        {{- '<|start_header_id|>assistant<|end_header_id|>\n\n' -}}
        {{- '{"name": "' + tool_call.name + '", ' }}
        {{- '"parameters": ' }}
        {{- tool_call.arguments | tojson }}
        {{- "}" }}
        {{- "<|eot_id|>" }}
    {%- elif message.role == "tool" or message.role == "ipython" %}
        {{- "<|start_header_id|>ipython<|end_header_id|>\n\n" }}
        {%- if message.content is mapping or message.content is iterable %}
            {{- message.content | tojson }}
        {%- else %}
            {{- message.content }}
        {%- endif %}
        {{- "<|eot_id|>" }}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|start_header_id|>assistant<|end_header_id|>\n\n' }}
{%- endif %})~", kConversation},
    {R"~({%- if tools %}
    {{- '<|im_start|>system\n' }}
    {%- if messages[0].role == 'system' %}{{- messages[0].content + '\n\n' }}{%- endif %}
    {{- "# Tools\n\n<tools>" }}
    {%- for tool in tools %}{{- "\n" }}{{- tool | tojson }}{%- endfor %}
    {{- "\n</tools><|im_end|>\n" }}
{%- elif messages[0].role == 'system' %}
    {{- '<|im_start|>system\n' + messages[0].content + '<|im_end|>\n' }}
{%- endif %}
{%- set ns = namespace(multi_step_tool=true, last_query_index=messages|length - 1) %}
{%- for message in messages[::-1] %}
    {%- set index = (messages|length - 1) - loop.index0 %}
    {%- if ns.multi_step_tool and message.role == "user" and message.content is string and not(message.content.startswith('<tool_response>') and message.content.endswith('</tool_response>')) %}
        {%- set ns.multi_step_tool = false %}
        {%- set ns.last_query_index = index %}
    {%- endif %}
{%- endfor %}
{%- for message in messages %}
    {%- if message.content is string %}{%- set content = message.content %}{%- else %}{%- set content = '' %}{%- endif %}
    {%- if (message.role == "user") or (message.role == "system" and not loop.first) %}
        {{- '<|im_start|>' + message.role + '\n' + content + '<|im_end|>' + '\n' }}
    {%- elif message.role == "assistant" %}
        {%- set reasoning_content = '' %}
        {%- if message.reasoning_content is string %}
            {%- set reasoning_content = message.reasoning_content %}
        {%- elif '</think>' in content %}
            {%- set reasoning_content = content.split('</think>')[0].rstrip('\n').split('<think>')[-1].lstrip('\n') %}
            {%- set content = content.split('</think>')[-1].lstrip('\n') %}
        {%- endif %}
        {%- if loop.index0 > ns.last_query_index %}
            {%- if loop.last or (not loop.last and reasoning_content) %}
                {{- '<|im_start|>' + message.role + '\n<think>\n' + reasoning_content.strip('\n') + '\n</think>\n\n' + content.lstrip('\n') }}
            {%- else %}
                {{- '<|im_start|>' + message.role + '\n' + content }}
            {%- endif %}
        {%- else %}
            {{- '<|im_start|>' + message.role + '\n' + content }}
        {%- endif %}
        {%- if message.tool_calls %}
            {%- for tool_call in message.tool_calls %}
                {%- if (loop.first and content) or (not loop.first) %}{{- '\n' }}{%- endif %}
                {%- if tool_call.function %}{%- set tool_call = tool_call.function %}{%- endif %}
                {{- '<tool_call>\n{"name": "' }}{{- tool_call.name }}{{- '", "arguments": ' }}
                {%- if tool_call.arguments is string %}{{- tool_call.arguments }}{%- else %}{{- tool_call.arguments | tojson }}{%- endif %}
                {{- '}\n</tool_call>' }}
            {%- endfor %}
        {%- endif %}
        {{- '<|im_end|>\n' }}
    {%- elif message.role == "tool" %}
        {%- if loop.first or (messages[loop.index0 - 1].role != "tool") %}{{- '<|im_start|>user' }}{%- endif %}
        {{- '\n<tool_response>\n' }}{{- content }}{{- '\n</tool_response>' }}
        {%- if loop.last or (messages[loop.index0 + 1].role != "tool") %}{{- '<|im_end|>\n' }}{%- endif %}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|im_start|>assistant\n' }}
    {%- if enable_thinking is defined and enable_thinking is false %}{{- '<think>\n\n</think>\n\n' }}{%- endif %}
{%- endif %})~", kConversation},
    {R"~({%- macro json_to_python_type(json_spec) %}
{%- set basic_type_map = {"string": "str", "number": "float", "integer": "int", "boolean": "bool"} %}
{%- if basic_type_map[json_spec.type] is defined %}
    {{- basic_type_map[json_spec.type] }}
{%- elif json_spec.type == "array" %}
    {{- "list[" +  json_to_python_type(json_spec|items) + "]"}}
{%- elif json_spec.type == "object" %}
    {%- if json_spec.additionalProperties is defined %}
        {{- "dict[str, " + json_to_python_type(json_spec.additionalProperties) + ']'}}
    {%- else %}
        {{- "dict" }}
    {%- endif %}
{%- elif json_spec.type is iterable %}
    {{- "Union[" }}
    {%- for t in json_spec.type %}
      {{- json_to_python_type({"type": t}) }}
      {%- if not loop.last %}{{- "," }}{%- endif %}
    {%- endfor %}
    {{- "]" }}
{%- else %}
    {{- "Any" }}
{%- endif %}
{%- endmacro %}
{{- bos_token }}
{{- "You have access to these functions:\n<tools> " }}
{%- for tool in tools %}
    {%- if tool.function is defined %}{%- set tool = tool.function %}{%- endif %}
    {{- '{"type": "function", "function": ' }}
    {{- '{"name": "' + tool.name + '", ' }}
    {{- '"description": "' + tool.name + '(' }}
    {%- for param_name, param_fields in tool.parameters.properties|items %}
        {{- param_name + ": " + json_to_python_type(param_fields) }}
        {%- if not loop.last %}{{- ", " }}{%- endif %}
    {%- endfor %}
    {{- ")" }}
    {%- if tool.return is defined %}{{- " -> " + json_to_python_type(tool.return) }}{%- endif %}
    {{- " - " + tool.description + "\n\n" }}
    {%- for param_name, param_fields in tool.parameters.properties|items %}
        {%- if loop.first %}{{- "    Args:\n" }}{%- endif %}
        {{- "        " + param_name + "(" + json_to_python_type(param_fields) + "): " + param_fields.description|default('')|trim }}
    {%- endfor %}
    {{- '", "parameters": ' }}{{- tool.parameters|tojson }}{{- "}" }}
{%- endfor %}
{{- " </tools>" }}
{%- for message in messages %}
    {%- if message.role == "user" or message.role == "system" or (message.role == "assistant" and message.tool_calls is not defined) %}
        {{- '<|im_start|>' + message.role + '\n' + (message.content if message.content is string else message.content|map(attribute='text')|select|join(' ')) + '<|im_end|>' + '\n' }}
    {%- elif message.role == "assistant" %}
        {{- '<|im_start|>' + message.role }}
        {%- for tool_call in message.tool_calls %}
            {{- '\n<tool_call>\n' }}
            {%- if tool_call.function is defined %}{%- set tool_call = tool_call.function %}{%- endif %}
            {{- '{' }}{{- '"name": "' }}{{- tool_call.name }}{{- '"' }}
            {%- if tool_call.arguments is defined %}{{- ', ' }}{{- '"arguments": ' }}{{- tool_call.arguments|tojson }}{%- endif %}
            {{- '}' }}{{- '\n</tool_call>' }}
        {%- endfor %}
        {{- '<|im_end|>\n' }}
    {%- elif message.role == "tool" %}
        {%- if loop.previtem and loop.previtem.role != "tool" %}{{- '<|im_start|>tool\n' }}{%- endif %}
        {{- '<tool_response>\n' }}{{- message.content }}
        {%- if not loop.last %}{{- '\n</tool_response>\n' }}{%- else %}{{- '\n</tool_response>' }}{%- endif %}
        {%- if not loop.last and loop.nextitem.role != "tool" %}{{- '<|im_end|>' }}{%- elif loop.last %}{{- '<|im_end|>' }}{%- endif %}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}{{- '<|im_start|>assistant\n' }}{%- endif %})~", kConversation},
    {R"~({%- set today = strftime_now("%Y-%m-%d") %}
{%- set default_system_message = "You are a model. Today is " ~ today ~ "." %}
{{- bos_token }}
{%- if messages[0]['role'] == 'system' %}
    {%- set system_message = messages[0]['content'] %}
    {%- set loop_messages = messages[1:] %}
{%- else %}
    {%- set system_message = default_system_message %}
    {%- set loop_messages = messages %}
{%- endif %}
{{- '[SYSTEM_PROMPT]' + system_message|trim + '[/SYSTEM_PROMPT]' }}
{%- if tools is defined and tools|length > 0 %}
    {{- '[AVAILABLE_TOOLS]' + tools|map(attribute='function')|list|tojson + '[/AVAILABLE_TOOLS]' }}
{%- endif %}
{%- for message in loop_messages %}
    {%- if message['role'] == 'user' %}
        {%- if message['content'] is string %}
            {{- '[INST]' + message['content']|trim + '[/INST]' }}
        {%- else %}
            {{- '[INST]' }}
            {%- for block in message['content'] %}
                {%- if block['type'] == 'text' %}{{- block['text'] }}
                {%- elif block['type'] in ['image', 'image_url'] %}{{- '[IMG]' }}
                {%- else %}{{- raise_exception('Only text and image blocks are supported in message content!') }}
                {%- endif %}
            {%- endfor %}
            {{- '[/INST]' }}
        {%- endif %}
    {%- elif message['role'] == 'assistant' %}
        {%- if message.tool_calls %}
            {{- '[TOOL_CALLS]' }}
            {%- for tc in message.tool_calls %}{{- tc.function.name ~ '[ARGS]' ~ tc.function.arguments|tojson(separators=(',', ':')) }}{%- endfor %}
            {{- eos_token }}
        {%- else %}
            {{- message['content'] + eos_token }}
        {%- endif %}
    {%- elif message['role'] == 'tool' %}
        {{- '[TOOL_RESULTS]' ~ message.content ~ '[/TOOL_RESULTS]' }}
    {%- else %}
        {{- raise_exception('Only user, system, assistant and tool roles are supported!') }}
    {%- endif %}
{%- endfor %})~", kConversation},
    {"{% set l = [1] %}{% set _ = l.append(l) %}{{ l }}", "{}", kMutable},
});

// ---- running the reference ----

class ReferenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    namespace fs = std::filesystem;
    const char* python = "/usr/bin/python3";
    fs::path script = fs::path(QUORLAN_SOURCE_DIR) / "text/jinja/tests/jinja_reference.py";
    if (!fs::exists(python) || std::system("/usr/bin/python3 -c 'import jinja2' >/dev/null 2>&1") != 0) {
      skipReason_ = "no /usr/bin/python3 with jinja2";
      return;
    }
    fs::path dir = fs::temp_directory_path() / ("text_jinja_reference_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    json shared = json::parse(kSharedContext);
    json cases = json::array();
    for (auto& [name, list] : groups()) {
      for (const Case& c : list) {
        json context = shared;
        json extra = json::parse(c.context);
        for (auto& [k, v] : extra.items()) context[k] = v;
        cases.push_back({{"template", c.tmpl}, {"context", context}, {"mutable", (c.flags & kMutable) != 0},
                         {"plain", (c.flags & kPlain) != 0}});
      }
    }
    std::ofstream(dir / "cases.json") << cases.dump();
    std::string command = std::string(python) + " " + script.string() + " " + (dir / "cases.json").string() + " " +
                          (dir / "results.json").string();
    if (std::system(command.c_str()) != 0) {
      skipReason_ = "the reference script failed";
      return;
    }
    std::ifstream in(dir / "results.json");
    json results = json::parse(in);
    std::size_t k = 0;
    for (auto& [name, list] : groups()) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        results_[name].push_back({cases[k]["context"], results[k]});
        ++k;
      }
    }
    fs::remove_all(dir);
  }

  void check(const std::string& group) {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    const auto& list = groups().at(group);
    ASSERT_EQ(results_[group].size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Case& c = list[i];
      const auto& [context, expected] = results_[group][i];
      SCOPED_TRACE("template: " + c.tmpl);
      Options options;
      options.trimBlocks = options.lstripBlocks = (c.flags & kPlain) == 0;
      options.clock = [] {
        std::tm t{};
        t.tm_year = 126;
        t.tm_mday = 15;
        return t;
      };
      std::optional<std::string> output;
      std::optional<Error> error;
      try {
        output = Template(c.tmpl, options).render(context);
      } catch (const Error& e) {
        error = e;
      }
      if (expected.contains("output")) {
        if (error) {
          ADD_FAILURE() << "expected " << expected["output"] << ", got " << error->what();
          continue;
        }
        EXPECT_EQ(*output, expected["output"].get<std::string>());
      } else {
        if (!error) {
          ADD_FAILURE() << "expected " << expected["error_type"] << ": " << expected["error"] << ", got output "
                        << json(*output);
          continue;
        }
        EXPECT_EQ(std::string(error->typeName()), expected["error_type"].get<std::string>()) << error->what();
        EXPECT_EQ(error->message(), expected["error"].get<std::string>());
        if (!expected["line"].is_null()) {
          EXPECT_EQ(error->line(), expected["line"].get<int>()) << error->what();
        }
      }
    }
  }

  static inline std::string skipReason_;
  static inline std::map<std::string, std::vector<std::pair<json, json>>> results_;
};

TEST_F(ReferenceTest, Statements) { check("statements"); }
TEST_F(ReferenceTest, Whitespace) { check("whitespace"); }
TEST_F(ReferenceTest, Expressions) { check("expressions"); }
TEST_F(ReferenceTest, Undefined) { check("undefined"); }
TEST_F(ReferenceTest, Filters) { check("filters"); }
TEST_F(ReferenceTest, Tests) { check("tests"); }
TEST_F(ReferenceTest, Methods) { check("methods"); }
TEST_F(ReferenceTest, RuntimeErrors) { check("runtime errors"); }
TEST_F(ReferenceTest, SyntaxErrors) { check("syntax errors"); }
TEST_F(ReferenceTest, ChatTemplates) { check("chat templates"); }

}  // namespace
