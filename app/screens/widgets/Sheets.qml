pragma Singleton
// The ways screens open sheets and side pages, one per width class of the opener's window:
// showSheet, showExtendPage and openAdaptivePage. Each returns the sheet or route (its
// finished(result) signal carries the value it closed with, undefined when dismissed) and
// calls onClosed(result) when given.
import QtQuick
import Veyra.Widgets

QtObject {
    id: sheets

    // The app state's view width when the root binds it; below 0 the opener's window width.
    property real viewWidth: -1

    function viewWidthOf(item) {
        if (viewWidth >= 0)
            return viewWidth
        return item && item.Window.window ? item.Window.window.width : 0
    }

    function _notify(object, onClosed) {
        if (object && typeof onClosed === "function")
            object.finished.connect(onClosed)
        return object
    }

    function showSheet(opener, title, body, width, scrollControl, onClosed) {
        const plan = SheetLayout.sheetPlan(viewWidthOf(opener), width === undefined ? 320 : width)
        const host = PageFrame.rootItemOf(opener)
        let sheet
        if (plan.kind === "bottomSheet") {
            sheet = _make("BottomSheet", host, { scrollControlled: scrollControl !== false })
            sheetBody.createObject(sheet.holderItem, { body: body })
        } else {
            sheet = _make("SideSheet", host, { sheetWidth: plan.width, label: title })
            _make("SideSheetContent", sheet.panelItem, { title: title, body: body })
        }
        _notify(sheet, onClosed)
        sheet.open()
        return sheet
    }

    // The modal bottom sheet at every width, bare (the body draws its panel), up to the full
    // height; `properties` are set on the body.
    function showModalBottomSheet(opener, body, properties, onClosed) {
        const host = PageFrame.rootItemOf(opener)
        const sheet = _make("BottomSheet", host, { scrollControlled: true, bare: true })
        const view = body.createObject(sheet.holderItem, properties || {})
        view.width = Qt.binding(function () { return sheet.holderItem.width })
        _notify(sheet, onClosed)
        sheet.open()
        return sheet
    }

    function showExtendPage(opener, page, width, implyLeading, title, blur, onClosed) {
        const plan = SheetLayout.extendPagePlan(viewWidthOf(opener), width || 0, !!implyLeading,
                                                blur !== false)
        if (plan.kind === "fullRoute")
            return openAdaptivePage(opener, Qt.createComponent("CommonScaffold.qml"), onClosed,
                                    { title: title, body: page, automaticallyImplyLeading: true })
        const host = PageFrame.rootItemOf(opener)
        const sheet = _make("SideSheet", host, {
            sheetWidth: plan.width, barrier: plan.barrier, blur: plan.blur, blurSource: host,
            label: title
        })
        const frame = _make("CommonScaffold", sheet.panelItem, {
            title: title, body: page, automaticallyImplyLeading: plan.implyLeading,
            actions: plan.closeAction ? [Qt.createComponent("RouteCloseButton.qml")] : []
        })
        frame.anchors.fill = sheet.panelItem
        _notify(sheet, onClosed)
        sheet.open()
        return sheet
    }

    function openAdaptivePage(opener, page, onClosed, pageProperties) {
        const navigator = PageFrame.navigatorOf(opener)
        if (!navigator) {
            console.warn("openAdaptivePage: no navigator above the opener")
            return null
        }
        const route = _make("CommonRoute", navigator, {
            page: page, pageProperties: pageProperties || {}
        })
        _notify(route, onClosed)
        navigator.push(route)
        return route
    }

    // The views are made from their files when first used: as types they would make this
    // singleton depend on files that import it.
    property var _components: ({})
    function _make(name, parent, properties) {
        if (!_components[name])
            _components[name] = Qt.createComponent(name + ".qml")
        const c = _components[name]
        if (c.status !== Component.Ready) {
            console.warn(name + ": " + c.errorString())
            return null
        }
        return c.createObject(parent, properties)
    }
    readonly property Component sheetBody: Component {
        Loader {
            property Component body
            width: parent ? parent.width : 0
            sourceComponent: body
        }
    }
}
