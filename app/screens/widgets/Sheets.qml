pragma Singleton
// The ways screens open sheets and side pages, one per width class of the opener's window:
// showSheet, showExtendPage and openAdaptivePage. Each returns the sheet or route (its
// finished(result) signal carries the value it closed with, undefined when dismissed) and
// calls onClosed(result) when given.
import QtQuick
import QtQuick.Layouts
import Veyra.Widgets

QtObject {
    id: sheets

    function viewWidthOf(item) {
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
            sheet = bottomSheet.createObject(host, { scrollControlled: scrollControl !== false })
            sheetBody.createObject(sheet.holderItem, { body: body })
        } else {
            sheet = sideSheet.createObject(host, { sheetWidth: plan.width, label: title })
            sideSheetContent.createObject(sheet.panelItem, { title: title, body: body })
        }
        _notify(sheet, onClosed)
        sheet.open()
        return sheet
    }

    function showExtendPage(opener, page, width, implyLeading, title, blur, onClosed) {
        const plan = SheetLayout.extendPagePlan(viewWidthOf(opener), width || 0, !!implyLeading,
                                                blur !== false)
        if (plan.kind === "fullRoute")
            return openAdaptivePage(opener, scaffoldPage, onClosed,
                                    { title: title, body: page, automaticallyImplyLeading: true })
        const host = PageFrame.rootItemOf(opener)
        const sheet = sideSheet.createObject(host, {
            sheetWidth: plan.width, barrier: plan.barrier, blur: plan.blur, blurSource: host,
            label: title
        })
        scaffoldPage.createObject(sheet.panelItem, {
            title: title, body: page, automaticallyImplyLeading: plan.implyLeading,
            actions: plan.closeAction ? [closeAction] : []
        })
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
        const route = commonRoute.createObject(navigator, {
            page: page, pageProperties: pageProperties || {}
        })
        _notify(route, onClosed)
        navigator.push(route)
        return route
    }

    readonly property Component sideSheet: Component { SideSheet {} }
    readonly property Component bottomSheet: Component { BottomSheet {} }
    readonly property Component commonRoute: Component { CommonRoute {} }
    readonly property Component scaffoldPage: Component { CommonScaffold { anchors.fill: parent } }
    readonly property Component closeAction: Component { RouteCloseButton {} }
    readonly property Component sheetBody: Component {
        Loader {
            property Component body
            width: parent ? parent.width : 0
            sourceComponent: body
        }
    }
    // The side sheet's header (a title bar without leading, the title, the close box) over
    // the body.
    readonly property Component sideSheetContent: Component {
        ColumnLayout {
            id: sheetContent
            property string title
            property Component body
            anchors.fill: parent
            spacing: 0
            RowLayout {
                objectName: "sheetHeader"
                Layout.fillWidth: true
                Layout.preferredHeight: 56
                spacing: 0
                Text {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    text: sheetContent.title
                    font: Theme.titleLarge
                    color: Theme.onSurface
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                }
                RouteCloseButton {}
            }
            Loader {
                Layout.fillWidth: true
                Layout.fillHeight: true
                sourceComponent: sheetContent.body
            }
        }
    }
}
