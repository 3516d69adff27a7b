// File-name rules shared by the backend adapter and the page. Paths may use
// "\" or "/" as separator.

/** Everything up to and including the last separator, or "" when there is none. */
export function folderOf(path) {
  const i = Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/'));
  return i >= 0 ? path.slice(0, i + 1) : '';
}

/** The text after the last separator. */
export function fileNameOf(path) {
  const i = Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/'));
  return path.slice(i + 1);
}

/** Whether the name ends in ".jpg" or ".jpeg", in any letter case. */
export function hasJpegExtension(name) {
  return /\.(jpg|jpeg)$/i.test(name);
}

/** The chosen save path with ".jpg" added unless it already has a JPEG extension. */
export function withJpegExtension(path) {
  return hasJpegExtension(path) ? path : path + '.jpg';
}

/** The file name without its last extension (a final dot followed by at least one character). */
export function baseNameOf(name) {
  const m = /^(.*)\.[^.]+$/s.exec(name);
  return m ? m[1] : name;
}

/** Suggested save name: base, "_", the filter ids joined by "+" (or "copy"), suffix, ".jpg". */
export function suggestedName(photoName, chain, compare = false) {
  const chainName = chain.length ? chain.map((s) => s.filter).join('+') : 'copy';
  return `${baseNameOf(photoName)}_${chainName}${compare ? '_compare' : ''}.jpg`;
}
