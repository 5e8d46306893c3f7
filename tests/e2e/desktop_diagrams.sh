#!/bin/bash
# Mermaid diagrams in the real window (WebKitGTK) under Xvfb, driven through the test build's page
# driver: a flowchart and a sequence diagram draw their shapes in the diagram's own colours, not
# black, with their labels as SVG text; a label written as markup shows as text and puts no element
# into the page; and a frame from a source the embeds do not name is refused by the window's policy.
# Screenshots are kept in OUT_DIR.
# Usage: desktop_diagrams.sh PATH-TO-nuvrel PATH-TO-nuvrel-devhost OUT_DIR
set -u
bin="$1" host="$2" out="$3"
source "$(dirname "${BASH_SOURCE[0]}")/desktop_page.sh"
window_setup
# The keychain is not part of these checks; without a bus its lookups only log.
unset DBUS_SESSION_BUS_ADDRESS
pw='diagram window password'

body='# Diagrams

```mermaid
flowchart TD
  A[Start] --> B{Ready?}
  B -->|yes| C["<b>Ship</b> it"]
  B -->|no| D[Wait]
```

```mermaid
sequenceDiagram
  Alice->>Bob: Hello Bob
  Bob-->>Alice: Hi Alice
```
'
hcall touch_activity '{}' >/dev/null || abort create-vault
hcall create_page "$(jq -cn --arg c "$body" '{title: "Diagrams", folder: "general", content: $c}')" >/dev/null ||
    abort create-page

open_window

# Every element the page gains from here on whose tag only the label's markup could bring.
page 'window.__labelMarkup = [];
    new MutationObserver((rs) => { for (const r of rs) for (const n of r.addedNodes) if (n.nodeType === 1)
        for (const e of [n, ...n.querySelectorAll("*")]) if (e.localName === "b") window.__labelMarkup.push(e.outerHTML); })
        .observe(document, { childList: true, subtree: true });
    return true' >/dev/null
page_true 'const b = [...document.querySelectorAll("[aria-label=Pages] button")].find(x => x.textContent.startsWith("Diagrams"));
    if (!b) return false; b.click(); return true;' || abort open-page
page_click button Preview || abort preview-button
until_page 'document.querySelectorAll("[data-testid=preview] [data-ext=mermaid] svg text").length >= 8' 120 ||
    abort diagrams-drawn "$(page 'return document.querySelector("[data-testid=preview]")?.innerHTML.slice(0, 400) ?? null')"

# Per diagram: its kind, shapes drawn, those filled black, labels in markup, and its text.
drawn=$(page 'return [...document.querySelectorAll("[data-testid=preview] [data-ext=mermaid] svg")].map((svg) => {
    const shapes = [...svg.querySelectorAll("rect, polygon, circle, ellipse")].filter((e) => {
        const b = e.getBBox(); return b.width > 2 && b.height > 2; });
    return { kind: svg.getAttribute("aria-roledescription"), shapes: shapes.length,
        black: shapes.filter((e) => getComputedStyle(e).fill === "rgb(0, 0, 0)").length,
        markup: svg.querySelectorAll("foreignObject").length,
        text: [...svg.querySelectorAll("text")].map((t) => t.textContent.trim()).filter(Boolean).join("|") };
    })')
check diagram-kinds "$(jq -c 'map(.kind)' <<<"$drawn")" '["flowchart-v2","sequence"]'
check_true shapes-drawn "jq_holds 'all(.shapes >= 4)' <<<'$drawn' >/dev/null" "$drawn"
check no-black-shapes "$(jq -c 'map(.black)' <<<"$drawn")" '[0,0]'
check no-markup-labels "$(jq -c 'map(.markup)' <<<"$drawn")" '[0,0]'
check_true flowchart-labels "jq_holds '.[0].text | test(\"Start\") and test(\"Ready\\\\?\") and test(\"Wait\")' <<<'$drawn' >/dev/null" "$drawn"
check_true markup-label-as-text "jq_holds '.[0].text | test(\"<b>\")' <<<'$drawn' >/dev/null" "$drawn"
check_true sequence-labels "jq_holds '.[1].text | test(\"Hello Bob\") and test(\"Hi Alice\")' <<<'$drawn' >/dev/null" "$drawn"
check label-markup-in-page "$(page 'return window.__labelMarkup' | jq -c .)" '[]'
page 'document.querySelector("[data-testid=preview] [data-ext=mermaid]").scrollIntoView(); return true' >/dev/null
shot window-diagrams.png

# The window's own policy refuses a frame from a source the embeds do not name (one that needs no
# network should the policy let it through).
page 'window.__refused = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__refused.push(e.effectiveDirective));
    const f = document.createElement("iframe"); f.src = "data:text/html,framed"; document.body.append(f);
    return true' >/dev/null
until_page 'window.__refused.length > 0' 30
check frame-refused "$(page 'return window.__refused' | jq -c .)" '["frame-src"]'

check still-running "$(alive_or_status)" running
((fail)) && { echo "program stderr:"; tail -n 30 "$work/stderr"; }
finish
