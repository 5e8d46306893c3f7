// The back end's commands, typed from the dispatcher's table: a command renamed or removed
// there, or an argument key that is not the command's, fails the type check here. Replies are
// whatever the call site says they are; the table declares no result types.
import { COMMAND_NAMES, type CommandArgs } from "../../generated/commands";
import { invoke } from "./transport";

export type { CommandArgs, NoArgs } from "../../generated/commands";
export type CommandName = keyof CommandArgs;

// Commands without arguments may be called without an object.
type Entry<A> = {} extends A ? <T = unknown>(args?: A) => Promise<T> : <T = unknown>(args: A) => Promise<T>;

export type Commands = { readonly [N in CommandName]: Entry<CommandArgs[N]> };

// Built from the generated list, so every name here is one the dispatcher knows; the types
// above are what keeps the call sites to it.
export const commands = Object.freeze(
  Object.fromEntries(COMMAND_NAMES.map((name) => [name, (args?: Record<string, unknown>) => invoke(name, args)])),
) as unknown as Commands;

// For call sites that choose the command at run time.
export function call<N extends CommandName>(name: N, args: CommandArgs[N]): Promise<unknown> {
  return invoke(name, args);
}
