// Builds the page into static files: node build.mjs [--out DIR] (default web/dist).
import { build } from 'esbuild';
import { copyFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export async function buildPage(outDir = path.join(here, 'dist')) {
  await mkdir(outDir, { recursive: true });
  await build({
    entryPoints: [path.join(here, 'src', 'main.js')],
    bundle: true,
    format: 'esm',
    target: 'es2020',
    minify: true,
    sourcemap: true,
    outfile: path.join(outDir, 'main.js'),
    logLevel: 'warning',
  });
  for (const file of ['index.html', 'style.css']) {
    await copyFile(path.join(here, 'src', file), path.join(outDir, file));
  }
  return outDir;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const at = process.argv.indexOf('--out');
  const outDir = await buildPage(at > 0 ? path.resolve(process.argv[at + 1]) : undefined);
  console.log(`built the page into ${outDir}`);
}
