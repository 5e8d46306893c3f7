import { NumberSettings, type SectionProps } from "./common";

export function Editor({ config, save }: SectionProps) {
  return <NumberSettings keys={["editor_font_size"]} config={config} save={save} />;
}
