// Readable byte counts for the file rows: the rule both pages share.

export { formatSize as bytesToSize } from '../../../pages-common/size.js'
