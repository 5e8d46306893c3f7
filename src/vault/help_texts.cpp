// The built-in user guide: fifteen pages written into every vault's `help` folder.
#include "vault/help_pages.hpp"

namespace nuvrel::vault {
namespace {

// The raw literal opens directly before the heading, so the body starts with '#' and not with a
// blank line, and it ends with one newline. Inside it quotes and backslashes need no escapes, but
// a closing parenthesis followed at once by a double quote would end the text early; the same
// holds for the texts below. Each is a constexpr view of a literal, which lives as long as the
// program, so the table can hold it without a copy. Arrows such as the one in the last tip are
// non-ASCII, so the source has to be read as UTF-8.
constexpr std::string_view kWelcome = R"(# Welcome to Nuvrel

Nuvrel is a private notebook for everything you would rather not leave lying around: notes,
passwords, recovery codes, server keys and the memory of the AI tools you work with. Every page is an
ordinary markdown file in a folder you choose, and everything secret inside it is encrypted before it
touches the disk.

## What makes it different

- **Secrets live inside your notes.** A page about your bank can hold the account number as text and
  the password in an encrypted secret block, right where you need it.
- **A store for AI agents.** Agents you connect get their own memory pages and can read the
  credentials you allow, through a local API that never leaves your machine.
- **Portable files.** Pages are markdown with a small header. Any editor can open them.
- **Full-text search** over titles, tags and text, with scopes.
- **Built-in history.** Every save is recorded in a local git history, so nothing is ever really lost.
- **15 markdown extensions**: math, diagrams, callouts, wikilinks, footnotes, charts and more.
- **A password generator** with passwords, passphrases, memorable passwords and PINs.
- **A browser extension** that fills in logins from your vault.
- **Export** of the whole vault, or of the secrets alone, whenever you want to leave.

## Quick start

1. Create a page with the **+** button in the sidebar.
2. Give it a title and write something.
3. Type `:::secret[Login]` on a line of its own to start a secret block, add `username: ...` and
   `password: ...` lines, and close it with `:::`.
4. Save (it happens on its own after a short pause).
5. Lock the vault from the sidebar and unlock it again with your master password.
6. Search with **Ctrl+K**.
7. Open **Settings** to choose the theme, the auto-lock time and the local API.

> [!tip]
> These help pages are ordinary pages. Read them, search them, edit them or delete them. To get
> fresh copies, open **Settings → General → Reset Help Pages**.
)";

constexpr std::string_view kWriting = R"(# Writing & Editing

## Modes

| Mode | What you see | Shortcut |
|---|---|---|
| Edit | the markdown source | Ctrl+E |
| Preview | the rendered page | Ctrl+Shift+P |
| Split | source and preview side by side | Ctrl+\ |

## Markdown basics

- `# Heading`, `## Smaller heading`
- `**bold**`, `*italic*`, `~~struck~~`, `` `code` ``
- `- item` for lists, `1. item` for numbered lists
- `> quote`
- fenced code blocks with three backticks and a language name

### Links and images

`[text](https://example.org)` links to a web page; `[[Other page]]` links to a page in the vault.
`![alt text](image.png)` shows an image. Paste an image from the clipboard and it is stored beside
the page in the folder's `_media` directory.

### Tables and task lists

```
| Name | Value |
|------|-------|
| a    | 1     |

- [ ] something to do
- [x] something done
```

## Saving

Pages save on their own five seconds after you stop typing, and each save becomes a commit in the
vault's history. You never need a save button, but **Ctrl+S** saves at once.

## Editor settings

Under **Settings → Editor** you choose the font family and size, the interface scale and the
auto-save delay.

## Callouts

```
> [!note]
> A plain remark.

> [!warning]
> Something to be careful about.
```

Callout kinds: note, tip, info, warning, danger.
)";

// The sample block sits in a code fence, so a Markdown reader displays the ::: lines as typed. The
// same block form, with its name and value lines, is introduced in the quick start of kWelcome.
// The statement that an encrypted page keeps a readable title matters to the help writer too:
// write_table_pages() finds a page by its front-matter title and only then skips it if it is
// marked encrypted, which works as long as the title is not encrypted along with the body. The
// advice on the recovery key returns in kSecurity and kHardening.
constexpr std::string_view kSecrets = R"(# Encrypted Secrets

## How secret blocks work

A secret block is a fenced part of a page whose values are encrypted with your vault's master key
(AES-256-GCM). In the file they look like `enc:v1:` followed by unreadable text; in the app you see
them as fields you can reveal, copy or edit.

```
:::secret[Example Mail]
username: sam@example.org
password: correct horse battery staple
:::
```

## Working with secrets

- Click a field to copy it. The clipboard is cleared after the time set in Settings.
- Revealed values hide themselves again after a few seconds.
- Several secret blocks can live on one page; each needs its own label.

## Templates

The **Insert secret** menu offers templates with the right fields already in place: login, credit
card, bank account, API key, SSH key, Wi-Fi network, identity document and more.

## Turning text into secrets

Select text in the editor and choose **Convert to secret**. The selection becomes a secret block and
the plain text is gone from the page.

## Full-page encryption

**Encrypt page** in the page menu encrypts the whole body. The title stays readable so you can find
the page; the content shows only while the vault is unlocked.

## The recovery key

When you create a vault you receive a recovery key. It is the only way back in if you forget your
master password.

> [!warning]
> Store the recovery key outside the vault: on paper, or in another password manager. A recovery
> key saved inside the vault folder would travel with the data it protects.
)";

// Step 3 of the set-up points to the instruction set "below", so that section has to stay after
// the steps. Its four fenced lines are to be pasted into another tool, so they must make sense
// without the rest of the page. The memory path stands in a code span because Markdown would
// otherwise take the angle-bracketed namespace for an HTML tag and show nothing in its place. The
// Secrets scope and the approve mode are named again in kHardening, and the names have to agree
// for a reader to find the setting.
constexpr std::string_view kAi = R"(# AI Integration

Nuvrel can give AI tools carefully limited access to your vault, so an agent can look up a
credential or keep notes about a project without you pasting secrets into a chat.

## Two ways in

- **MCP server**: run `nuvrel --mcp` and the program speaks the Model Context Protocol on standard
  input and output. AI tools that support MCP start it themselves.
- **Local HTTP API**: a server on `127.0.0.1` (port 9315 by default) that answers only requests
  with a valid token.

## What an agent gets

- reading pages and searching the vault;
- reading secret fields, when its token has the Secrets scope (you can require your approval for
  every read);
- memory pages for the project it works on.

## Where agent data lives

Agent memory is kept under the `ai` folder: `ai/memory/<namespace>/...`. Each project gets its own
namespace, named after its folder; the namespace `global` is shared by all projects.

## Set-up in three steps

1. **Settings → Local API**: switch the API on and create a token for the tool.
2. Register the MCP server with your AI tool (`nuvrel mcp install` does this for the common tools).
3. Save the instruction set below in the tool's instructions.

## Instruction set

```
You can use the Nuvrel tools to read credentials and to keep project memory.
Never print a secret value in full; use it only where it is needed.
Before starting work, search memory for notes about this project.
Save decisions and facts worth keeping as memory pages.
```

## Security notes

> [!warning]
> A token with the Secrets scope can read every secret in the vault. Give it only to tools you
> trust, set the secret access mode to **approve**, and revoke tokens you no longer use.

Every request is written to the access log, which you can read under **Settings → Local API**.
)";

// The heading carries no number: the "05." belongs to the title in the table. Renumbering the
// guide therefore leaves this text alone but changes the title by which the page is found, and the
// old title then has to join legacy_help_titles(), as "04. Organizing Your Vault" has. The five
// starting folders do not include help, which is filled by the help writer, or ai, which kAi
// describes. The bold menu path near the end runs over a line break, which Markdown allows; a
// blank line there would break the bold.
constexpr std::string_view kOrganizing = R"(# Organizing Your Vault

## Folders

New vaults start with the folders `general`, `credentials`, `identities`, `personal` and `shared`.

- **Create** a folder with the folder button in the sidebar.
- **Move** a page by dragging it onto a folder, or with **Move to…** in the page menu.
- **Rename** or **delete** a folder from its context menu. Deleting a folder moves its pages to the
  trash.
- **Nest** folders by dragging one onto another, or by typing a path such as `work/clients`.

## Selecting many pages

Hold **Ctrl** to pick single pages, **Shift** to pick a range. The bar that appears lets you move,
tag, archive or delete them all at once.

## Tags

Add tags in the page header. Click a tag in the sidebar to see only the pages that carry it; click
it again to clear the filter.

## Pinning and archiving

- **Pinned** pages stay at the top of their folder.
- **Archived** pages leave the normal list but stay searchable and can be brought back at any time.

## Sidebar

Switch between the folder tree, recent pages and tags at the top of the sidebar. **Settings →
Appearance** has a compact density for long lists.
)";

constexpr std::string_view kShortcuts = R"(# Keyboard Shortcuts

On macOS use Cmd where Ctrl is written.

## Navigation

| Keys | Action |
|---|---|
| Ctrl+K | search |
| Ctrl+P | jump to a page by title |
| Ctrl+B | show or hide the sidebar |
| Ctrl+, | settings |
| Ctrl+L | lock the vault |

## Pages

| Keys | Action |
|---|---|
| Ctrl+N | new page |
| Ctrl+S | save now |
| Ctrl+D | duplicate the page |
| Delete | move the selected page to the trash |

## Editor

| Keys | Action |
|---|---|
| Ctrl+E | edit mode |
| Ctrl+Shift+P | preview |
| Ctrl+\ | split view |
| Ctrl+F | find in page |
| Ctrl+Z / Ctrl+Shift+Z | undo / redo |

## Secrets and sharing

| Keys | Action |
|---|---|
| Ctrl+Shift+S | insert a secret block |
| Ctrl+Shift+G | password generator |
| Ctrl+Shift+L | share the page |

> [!tip]
> Press **?** anywhere outside the editor to see this list in the app.
)";

// The entries add up to the 15 extensions that kWelcome promises: five core, one for chemistry,
// four visuals, two for planning, two for media and one for presentations. Adding or dropping an
// entry changes that number. The formulas carry backslashes, as in \pi and \ce, which stay literal
// only because the string is raw; an ordinary literal would treat them as escape sequences. The
// samples stand in code spans so that they show as typed and do not turn into a formula, a
// footnote or a link.
constexpr std::string_view kExtensions = R"(# Markdown Extensions

Switch extensions on and off under **Settings → Markdown**.

## Core (on by default)

- **Math**: `$e^{i\pi} + 1 = 0$` inline, `$$ ... $$` for blocks.
- **Diagrams**: a code block with the language `diagram` draws flowcharts and sequence diagrams.
- **Callouts**: `> [!tip]` and friends.
- **Wikilinks**: `[[Page title]]`.
- **Footnotes**: `text[^1]` and `[^1]: the note`.

## Chemistry

`$\ce{H2O}$` writes chemical formulas and equations.

## Diagrams and visuals (opt-in)

- **Charts** from a small table of numbers.
- **Graphs** of nodes and edges.
- **Timelines** from dated lines.
- **Table of contents**: `[[toc]]` lists the page's headings.

## Planning

- **Kanban boards**: headings become columns, list items become cards.
- **Spreadsheets**: tables with simple formulas such as `=SUM(B2:B5)`.

## Media

- **Music notation** in ABC form.
- **Embeds** of videos and web pages by their address.

## Presentations

Separate slides with a line holding `---` and choose **Present** in the page menu.
)";

// The exact-phrase row contains double quotes, which the raw literal carries unescaped because
// none of them follows a closing parenthesis. The asterisk in the tips is in a code span, as
// Markdown otherwise uses that character for emphasis. That encrypted pages contribute only their
// titles rests on the rule stated in kSecrets and kSecurity: titles are not encrypted. The private
// folder mentioned for the index is the one called .securenotes in kSync and kHardening, and
// kUtilities describes the same rebuild, so these texts change together.
constexpr std::string_view kSearch = R"(# Search

## Opening search

Press **Ctrl+K** or click the magnifier at the top of the sidebar.

## What is searched

Titles, tags, folder names and the text of every page. Secret values are never indexed, and
encrypted pages contribute only their titles.

## Ranking

Matches in the title count most, then tags, then the text. Recent pages win ties.

## Scopes

| Prefix | Searches |
|---|---|
| `title:` | titles only |
| `tag:` | tags only |
| `folder:` | one folder |
| `"two words"` | the exact phrase |

## Results

Move through results with the arrow keys; the preview on the right shows where the words occur.
**Enter** opens the page.

## Tips

- A word ending in `*` matches every word it begins.
- Search is not case-sensitive.

## Rebuilding the index

If results look wrong, open **Settings → Utilities → Rebuild Search Index**. The index lives in the
vault's private folder and is rebuilt from your pages in a few seconds.
)";

// The four rows match the four kinds listed in kWelcome: passwords, passphrases, memorable
// passwords and PINs. A new mode needs a row here and a mention there. The examples are fixed
// text, the same in each vault, so they show the shape of a result and are not passwords to use.
// Code spans keep their punctuation from being read as Markdown, but a pipe would still split the
// cell even inside a span unless a backslash precedes it, so a new example is best chosen without
// one.
constexpr std::string_view kGenerator = R"(# Password Generator

## Four modes

| Mode | Example | Good for |
|---|---|---|
| Random password | `q7#Vt9!mZ2@kLp` | website logins |
| Passphrase | `orbit-lantern-mossy-fable` | master passwords, things you type |
| Memorable password | `Tulip7Brisk!Canyon` | passwords you read aloud |
| PIN | `480216` | phones, cards |

Each mode has its own options: length, character classes, word count, separator, capitals and
digits.

## Where to find it

- **Ctrl+Shift+G** anywhere in the app;
- the key button beside any password field of a secret block;
- the browser extension, when you sign up on a website.

## The strength meter

Every generated or typed password gets an estimate of how long a guessing attack would take, with
hints when it is weak. Aim for "strong" or better on anything that matters.
)";

// Two opposite rules meet on this page: a share is encrypted before it leaves the machine, while
// an export holds decrypted secrets, and only the complete export is described as taking a
// password. The warning after the export list has to stay with it for that reason. The figures, 0
// hours for no expiry and 10 minutes between checks, are literal text and not built from settings,
// so a change in behaviour has to be carried over by hand. The ellipses and the small triangle are
// non-ASCII, like the arrows in the menu paths.
constexpr std::string_view kSharing = R"(# Sharing & Export

## Sharing a page or a secret

Choose **Share…** in the page menu (**Page ▾** beside the page's title), or **Share** on an open
secret card. The content is encrypted on your machine before it is sent, so the sharing service
never sees your data.

Options:
- **With a password**: give the password to the recipient by another way than the link;
- **As a link that opens without a password**: the link carries a random access code, shown once,
  and whoever has the link can open the share;
- **Expires after (hours)**, 0 for never;
- **Burn after reading**: the share disappears after the first view;
- an optional recipient e-mail address (password shares): the share waits for them in Nuvrel.

**Copy** puts the link on the clipboard, which is cleared again after a while.

## Receiving shared content

Open **Shares** at the foot of the side bar. When checking for shares is on in the vault's settings,
shares sent to your verified e-mail address are listed under **Waiting for you** (Nuvrel checks every
10 minutes and tells you of a new one); **Open** one, or
paste a share ID or a whole link under **Open a share** with its password if it has one. You see what
it holds first (a secret's values stay hidden until you reveal them), and decide whether to import
it: title, tags and folder can be changed before **Import page** or **Import secret**.

Register your e-mail address under **E-mail for shares**: **Send code**, then type the code you
received and **Verify**.

## Export

Both are under **Settings → Import / Export**.

- **Complete export**: the whole vault as a zip archive of markdown files, every secret decrypted so
  that the archive can be read without Nuvrel. Give it a password and each file in the archive is
  encrypted with AES-256; without one, anyone who gets the file can read everything in it.
- **Secrets only**: all secret fields, decrypted, as CSV or JSON.

> [!warning]
> An export without a password is plain text. Keep it somewhere safe and delete it when you are done.

## Import

Nuvrel imports CSV exports of other password managers, KeePass XML, generic CSV files with
columns you map yourself, its own JSON export, single markdown files, folders and zip archives.

1. Open **Import** at the foot of the side bar (or **Import passwords…** under Settings → Import /
   Export).
2. Choose the file; check the format Nuvrel read it as. For a generic CSV, say what each column holds.
3. Check the preview: every entry, its folder and its fields, and which are already pages.
4. Choose what happens to entries that are already pages, and import. Progress is shown as it goes.

Markdown files, folders and zip archives are imported from **Settings → Import / Export**.
)";

// The Argon2id figures, 64 MiB and three passes, and the twelve-character advice are literal text,
// so they have to be edited by hand when the key derivation changes. The page describes two
// layers: the key derived from the password only unwraps the master key, so a new password does
// not require the secrets to be encrypted again, and the recovery key is the master key itself,
// which is why it works without the password. The columns of the encryption table are independent
// lists; sealed attachments and folder names share a row without being a pair.
constexpr std::string_view kSecurity = R"(# Security & Privacy

## Master password

Your master password never leaves your machine. A key derived from it (Argon2id, 64 MiB, three
passes) unwraps the vault's master key, which encrypts your secrets. Choose a long passphrase:
at least twelve characters.

## Recovery key

The recovery key is the master key itself, written as text. With it you can set a new master
password when you have forgotten the old one. Anyone who holds it can open your vault.

## What is encrypted

| Encrypted | Not encrypted |
|---|---|
| secret block values | page titles |
| bodies of encrypted pages | ordinary page text |
| sealed attachments | folder names, tags |

## Auto-lock

After the number of idle minutes set in **Settings → Security** the vault locks. A second limit,
the key lock, wipes the keys from memory entirely.

## Biometric unlock

Where the system offers user verification you can unlock with it instead of typing your password:

- **disabled**: password only;
- **reauth**: verification confirms sensitive actions;
- **primary**: verification unlocks the vault.

## Secret display

Set how long revealed secrets stay visible and how soon the clipboard is cleared.

## Memory safety

Keys and decrypted values are wiped from memory as soon as they are no longer needed, and after too
many wrong passwords each further attempt has to wait longer.
)";

// Five seconds appears here as the wait before a commit and in kWriting as the wait before a save,
// so the two texts move together. The statement that .securenotes is never committed is also the
// ground for refuse_output_in_vault(), which turns away output elsewhere in the vault but lets it
// through there. As an example of the conflict rule, if one device edits a page at 10:00 and
// another at 10:05, the 10:05 text stands and the 10:00 text is kept in the page's history.
constexpr std::string_view kSync = R"(# Sync & Version History

## Version history

Every change to the vault is committed to a git repository inside the vault folder.

- Open **History** in the page menu to see every version of a page, compare two versions and
  restore an old one.
- The vault-wide history is under **Settings → History**.

### How auto-commit works

Changes are collected for five seconds after the last edit and then recorded as one commit. The
private folder `.securenotes`, the inbox and temporary files are never committed.

## Cloud sync

### Set-up

1. Open **Settings → Sync** and sign in to your account.
2. Choose a sync backend.
3. The first sync uploads an encrypted snapshot of the vault.

### Devices

Every device that syncs is listed with its name and last activity. Remove a device you no longer
use.

### Conflicts

When two devices changed the same page, the newer edit wins and the other version is kept in the
page's history, with a notice in the app.

### What is synced

Pages, folders and attachments, encrypted before they leave the device. Settings that belong to one
device (window size, local API tokens) stay where they are.

### Status

The sync indicator in the sidebar shows when the last sync ran and whether anything waits.
)";

// The set-up steps depend on their order: Connect in the app comes first, and Pair in the
// extension has to follow within two minutes. The token issued by pairing is of the kind kAi
// describes for the local API, so a change to how that API is reached or switched on touches both
// pages. The popup table has one row for each of its four tabs, and its Generate tab is the
// extension's way to what kGenerator explains.
constexpr std::string_view kBrowser = R"(# Browser Extension

## How it works

The extension talks to the app over the local API on your own machine. It never stores your
passwords; it asks the app each time and the app answers only while the vault is unlocked.

## Features

- **Auto-fill**: click the Nuvrel icon in a login field and pick the account.
- **Inline generator**: on sign-up forms the extension offers a fresh password and saves it.
- **Credential search**: find any login from the extension's popup.
- **Quick add**: save the login you just typed as a new secret.
- **Keyboard shortcut**: Ctrl+Shift+F fills the best match.

## Set-up

1. Install the extension in your browser.
2. In the app open **Settings → Browser Extension** and click **Connect**.
3. Within two minutes, click **Pair** in the extension. A token is issued to it automatically.

## Tabs of the popup

| Tab | Shows |
|---|---|
| This site | logins that match the page you are on |
| Search | every login in the vault |
| Generate | the password generator |
| Settings | pairing and preferences |
)";

// The section on resetting help pages describes what write_table_pages() does and has to follow
// it: a page found by its title gets the current body, one marked encrypted is skipped, and one
// whose title is in legacy_help_titles() goes to the trash. A page the user gave a title of their
// own matches neither list, so it stays as it is and a fresh page is created under the built-in
// title. In the merge example two tags go in and one of them, banking, names the result.
constexpr std::string_view kUtilities = R"(# Utilities

Find these under **Settings → Utilities**.

## Consolidating credentials

Over time the same website ends up in several pages. Consolidation groups credentials by domain and
moves them into one page per site.

- **Test mode** shows what would happen without changing anything.
- Source pages keep their other content; only the moved secret blocks leave them. Pages that end up
  empty go to the trash, where you can restore them.

## Bulk tag operations

Rename a tag everywhere, merge two tags into one, or remove a tag from every page.

## Rebuild search index

Deletes the search index and builds it again from your pages.

Examples:

| Action | Before | After |
|---|---|---|
| rename | `work-old` | `work` |
| merge | `bank`, `banking` | `banking` |
| remove | `temp` | (gone) |

## Rebuild search index

Deletes the search index and builds it again from your pages. Use it when results look stale or
after you changed many files outside the app.

## Reset help pages

Replaces these help pages with fresh copies of the current edition. Pages you edited are
rewritten, pages you have encrypted are left alone, and pages of older editions move to the trash.

> [!tip]
> Every utility that changes pages records its changes in the history, so you can look at exactly
> what happened and restore single pages afterwards.
)";

// The open boxes are live Markdown task items, unlike the fenced sample in kWriting, so a reader
// can tick them. Ticks are part of the body: a refresh for a new version, or a reset, replaces the
// body through store_page_file() and clears them, unless the page has been encrypted. The Linux
// entry on the private folder corresponds to check_vault_dir(), which restricts .securenotes again
// whenever it finds the vault's key file. The locking entries rest on the two limits that
// kSecurity explains, auto-lock and key lock.
constexpr std::string_view kHardening = R"(# Hardening Checklist

Work through this list once; it takes ten minutes.

## Where the vault lives

- [ ] Keep the vault on a disk you control. Full-disk encryption on the machine adds a second wall.
- [ ] **Windows**: avoid folders that other accounts can read.
- [ ] **Cloud-synced folders**: the files are safe to sync because secrets are encrypted, but the
  titles and ordinary text are not. Prefer the built-in sync for sensitive vaults.

## Master password and recovery key

- [ ] The master password is a passphrase of five or more words, used nowhere else.
- [ ] The recovery key is written down or stored in a second, independent place, never inside the
  vault folder.

## Locking

- [ ] Auto-lock is on (15 minutes or less).
- [ ] The key lock wipes keys after a longer idle time.
- [ ] The screen of the computer locks when you walk away.

## AI agents

- [ ] Each tool has its own token, with the Notes scope unless it truly needs secrets.
- [ ] The secret access mode is **approve**.
- [ ] Look through the access log now and then, and revoke tokens you do not recognise.

## Backups

- [ ] Make a complete export, encrypted, now and then, and keep it offline.
- [ ] Check that you can open the export.

## Linux

- [ ] The private folder `.securenotes` is readable by you alone (mode 0700); the app repairs this
  at every unlock.
- [ ] A keyring service is running if you use biometric unlock.

## Removing the program

Uninstalling leaves your vault folder in place. Delete the folder yourself if you want the data
gone, and remove the app's entries from the system keychain.
)";

}  // namespace

// Pages are written in this order, and the two-digit prefix makes a list sorted by title follow
// it: "02." sorts before "10.", where "2." would come after. Titles are also the keys by which
// existing pages are found. Changing one makes the next refresh create a new page and leave the
// old one behind, unless the old title is added to legacy_help_titles(). The number of entries,
// 15, is what a successful reset returns.
const std::vector<HelpPage>& help_page_table() {
    // Built on the first call and then kept; C++ makes that first construction thread-safe. The
    // entries hold views only, into title literals and the constexpr texts above, so a title or
    // body put together at run time would need storage that outlives the table.
    static const std::vector<HelpPage> table = {
        {"01. Welcome to Nuvrel", kWelcome},        {"02. Writing & Editing", kWriting},
        {"03. Encrypted Secrets", kSecrets},        {"04. AI Integration", kAi},
        {"05. Organizing Your Vault", kOrganizing}, {"06. Keyboard Shortcuts", kShortcuts},
        {"07. Markdown Extensions", kExtensions},   {"08. Search", kSearch},
        {"09. Password Generator", kGenerator},     {"10. Sharing & Export", kSharing},
        {"11. Security & Privacy", kSecurity},      {"12. Sync & Version History", kSync},
        {"13. Browser Extension", kBrowser},        {"14. Utilities", kUtilities},
        {"15. Hardening Checklist", kHardening},
    };
    // A reference to the static, so callers may keep it, or views taken from it, without copying.
    return table;
}

}  // namespace nuvrel::vault
