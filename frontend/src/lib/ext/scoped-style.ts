// A drawing's own style sheet cut down to the rules that can only reach inside it: plain style
// rules whose every selector is the drawing's id or something under it. At-rules (imports, fonts,
// keyframes with page-wide names), nested rules and selectors that step out through a sibling
// combinator are dropped, so nothing a diagram's text puts in its sheet styles the rest of the page.
export function scopedStyle(css: string, id: string): string {
  const sheet = new CSSStyleSheet();
  try {
    sheet.replaceSync(css);
  } catch {
    return "";
  }
  const scope = `#${id}`;
  const inside = (sel: string) => {
    const s = sel.trim();
    if (s === scope) return true;
    if (!s.startsWith(scope + " ")) return false;
    const next = s.slice(scope.length).trimStart();
    return next !== "" && next[0] !== "~" && next[0] !== "+";
  };
  const kept: string[] = [];
  for (const rule of sheet.cssRules) {
    if (!(rule instanceof CSSStyleRule)) continue;
    const nested = (rule as CSSStyleRule & { cssRules?: CSSRuleList }).cssRules;
    if (nested && nested.length) continue;
    if (rule.selectorText.split(",").every(inside)) kept.push(rule.cssText);
  }
  return kept.join("\n");
}
