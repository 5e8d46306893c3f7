declare module "*.png" {
  const url: string;
  export default url;
}
declare const __BUILD_COMMIT__: string;
declare const __BUILD_DATE__: string;
declare const __APP_HOST__: string;
declare module "katex/contrib/mhchem";
declare module "*.css";
