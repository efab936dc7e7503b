# Reads SPIR-V files, asks `spirv-cross --reflect` for each and prints its
# uniform-buffer and push-constant blocks in the line form the reflection test
# prints from the adapter.
import json, re, subprocess, sys

def shape(t):
    m = re.fullmatch(r'[iudb]?vec(\d)', t)
    if m:
        return int(m.group(1)), 0
    m = re.fullmatch(r'[d]?mat(\d)(?:x(\d))?', t)
    if m:
        cols = int(m.group(1))
        rows = int(m.group(2)) if m.group(2) else cols
        return rows, cols
    return 1, 0

for path in sys.argv[1:]:
    j = json.loads(subprocess.run(['spirv-cross', path, '--reflect'], check=True,
                                  capture_output=True, text=True).stdout)
    print('== ' + path)
    for kind, key in (('ubo', 'ubos'), ('pc', 'push_constants')):
        for b in j.get(key, []):
            size = b.get('block_size', 0) if kind == 'ubo' else 0
            print('%s %s set %d binding %d size %d' % (kind, j['types'][b['type']]['name'],
                  b.get('set', 0), b.get('binding', 0), size))
            for m in j['types'][b['type']]['members']:
                vec, cols = shape(m['type'])
                print('  %s off %d vec %d cols %d arr %s as %d ms %d' % (
                    m['name'], m.get('offset', 0), vec, cols,
                    ','.join(str(a) for a in m.get('array', [])), m.get('array_stride', 0),
                    m.get('matrix_stride', 0)))
