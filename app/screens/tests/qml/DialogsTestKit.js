// Helpers of the dialog tests: find items by objectName under an item (the overlay included).
.pragma library

function findAll(item, name, out) {
    out = out || []
    if (!item) return out
    if (item.objectName === name && item.visible) out.push(item)
    const kids = item.children
    if (kids)
        for (let i = 0; i < kids.length; ++i) findAll(kids[i], name, out)
    return out
}

function find(item, name) {
    const all = findAll(item, name)
    return all.length > 0 ? all[0] : null
}
