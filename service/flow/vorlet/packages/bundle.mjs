// Bundles each library into one self-contained classic script that stores its
// export on the global object. Run from the folder holding node_modules:
//   node bundle.mjs <source folder> <output folder>
import * as esbuild from 'esbuild'
import path from 'node:path'

const [source, out] = process.argv.slice(2)

// In load order: output file, the global it defines, the module it exports.
const libraries = [
  ['bcd.js', 'bcd', path.join(source, 'bcd.js')],
  ['buffer.js', 'Buffer', 'buffer'],
  ['lodash.js', 'lodash', 'lodash'],
  ['crypto-js.js', 'cryptoJs', 'crypto-js'],
  ['moment.js', 'moment', 'moment'],
  ['xml-js.js', 'xmlJs', 'xml-js'],
  ['formulajs.js', 'formulajsformulajs', '@formulajs/formulajs'],
  ['iconv-lite.js', 'iconvLite', 'iconv-lite'],
]

for (const [file, global, module] of libraries) {
  await esbuild.build({
    stdin: {
      contents: `module.exports = require(${JSON.stringify(module)})`,
      resolveDir: process.cwd(),
      sourcefile: `entry:${file}`,
    },
    bundle: true,
    format: 'iife',
    globalName: global,
    platform: 'browser',
    target: 'es2020',
    // Only used by the libraries' stream interfaces, which scripts do not get.
    external: ['stream'],
    nodePaths: [path.join(process.cwd(), 'node_modules')],
    outfile: path.join(out, file),
    logLevel: 'warning',
  })
}
