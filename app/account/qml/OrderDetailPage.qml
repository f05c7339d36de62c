// The payment sheet of one order: the summary, the payment methods and the checkout. Opened
// with Sheets.showModalBottomSheet; on its own it asks its sheet (if any) to close.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Account

Item {
    id: page
    objectName: "orderDetailPage"

    property string tradeNo
    readonly property PaymentSheetState sheetModel: sheetState
    signal closed()

    implicitHeight: panel.height

    function close() {
        const route = PageFrame.nearestWith(page, "isAppRoute")
        if (route && route.close)
            route.close(undefined)
        closed()
    }

    PaymentSheetState {
        id: sheetState
        tradeNo: page.tradeNo
        onCloseRequested: page.close()
    }

    Rectangle {
        id: panel
        width: Math.min(page.width, 640)
        anchors.horizontalCenter: parent.horizontalCenter
        height: column.implicitHeight + 16
        radius: 20
        color: Theme.surfaceContainerLow
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 20; color: parent.color }

        Column {
            id: column
            x: 16
            width: parent.width - 32
            spacing: 0

            Item { width: 1; height: 8 }
            Rectangle {
                objectName: "dragHandle"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 40
                height: 4
                radius: 2
                color: Qt.rgba(0.5, 0.5, 0.5, 0.3)
            }
            Text {
                topPadding: 16
                bottomPadding: 12
                text: "选择支付方式"
                font: Theme.titleLarge
                color: Theme.onSurface
                Accessible.name: text
                Accessible.role: Accessible.Heading
            }

            // The order summary.
            Item {
                width: parent.width
                height: summaryLoader.item ? summaryLoader.item.implicitHeight : 0
                Loader {
                    id: summaryLoader
                    width: parent.width
                    sourceComponent: sheetState.orderPhase === "loading" ? progress
                                     : sheetState.orderPhase === "failed" ? noOrder : summary
                }
            }
            Item { width: 1; height: 8 }

            // The methods.
            Item {
                width: parent.width
                height: methodsLoader.item ? methodsLoader.item.implicitHeight : 0
                Loader {
                    id: methodsLoader
                    width: parent.width
                    sourceComponent: sheetState.methodsPhase === "loading" ? methodsProgress
                                     : sheetState.methodsPhase === "failed" ? noMethods : methodList
                }
            }
            Item { width: 1; height: 16 }
        }
    }

    Component {
        id: progress
        Item {
            implicitHeight: 56
            BusyIndicator { anchors.centerIn: parent; running: true; Accessible.name: "加载中"; Accessible.role: Accessible.Indicator }
        }
    }
    Component {
        id: methodsProgress
        Item {
            implicitHeight: 48 + 64
            BusyIndicator { anchors.centerIn: parent; running: true; Accessible.name: "加载中"; Accessible.role: Accessible.Indicator }
        }
    }
    Component {
        id: noOrder
        Text {
            objectName: "noOrderText"
            text: "无法获取订单信息"
            font: Theme.bodyMedium
            color: Theme.onSurfaceVariant
            topPadding: 8
            bottomPadding: 8
            Accessible.name: text
            Accessible.role: Accessible.StaticText
        }
    }
    Component {
        id: summary
        Rectangle {
            objectName: "orderSummary"
            readonly property var s: sheetState.summary
            implicitHeight: summaryColumn.implicitHeight + 32
            radius: 12
            color: "transparent"
            border.width: 1
            border.color: Qt.rgba(Theme.outlineVariant.r, Theme.outlineVariant.g, Theme.outlineVariant.b, 0.2)

            Column {
                id: summaryColumn
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 8

                Row2 { leftText: "订单信息"; rightText: "订单号: " + s.tradeNo; rightColor: Theme.onSurfaceVariant; rightFont: Theme.bodySmall }
                Rectangle { width: parent.width; height: 1; color: Theme.outlineVariant }
                Row2 { objectName: "priceRow"; leftText: s.planName; rightText: s.price; rightBold: true }
                Row2 { objectName: "discountRow"; visible: s.discount !== ""; leftText: "优惠金额"; rightText: s.discount; rightColor: Theme.error }
                Row2 { objectName: "balanceRow"; visible: s.balance !== ""; leftText: "余额抵扣"; rightText: s.balance; rightColor: Theme.error }
                Item { width: 1; height: 8 }
                Item {
                    width: parent.width
                    height: Math.max(payLeft.implicitHeight, toPay.implicitHeight)
                    Column {
                        id: payLeft
                        width: parent.width - toPay.implicitWidth - 12
                        Text { text: "应付金额"; font: Theme.titleSmall; color: Theme.onSurface; Accessible.name: text; Accessible.role: Accessible.StaticText }
                        Text {
                            objectName: "periodTypeText"
                            width: parent.width
                            text: s.line
                            elide: Text.ElideRight
                            font: Theme.bodySmall
                            color: Theme.onSurfaceVariant
                            Accessible.name: text
                            Accessible.role: Accessible.StaticText
                        }
                    }
                    Text {
                        id: toPay
                        objectName: "toPayText"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        text: s.toPay
                        font.family: Theme.headlineSmall.family
                        font.pixelSize: Theme.headlineSmall.pixelSize
                        font.weight: Font.Bold
                        color: Theme.primary
                        Accessible.name: "应付金额 " + text
                        Accessible.role: Accessible.StaticText
                    }
                }
            }
        }
    }
    Component {
        id: noMethods
        Column {
            spacing: 8
            Text {
                objectName: "noMethodsText"
                text: "获取支付方式失败"
                font: Theme.bodyMedium
                color: Theme.onSurfaceVariant
                Accessible.name: text
                Accessible.role: Accessible.StaticText
            }
            DialogButton {
                objectName: "closeButton"
                text: "关闭"
                onClicked: page.close()
            }
        }
    }
    Component {
        id: methodList
        Column {
            spacing: 8
            Repeater {
                model: sheetState.methods
                delegate: MethodCard {
                    width: parent ? parent.width : 0
                    method: modelData
                    onClicked: sheetState.pay(index)
                }
            }
        }
    }

    component Row2: Item {
        property string leftText
        property string rightText
        property color rightColor: Theme.onSurface
        property font rightFont: Theme.bodyMedium
        property bool rightBold: false
        width: parent ? parent.width : 0
        implicitHeight: Math.max(leftLabel.implicitHeight, rightLabel.implicitHeight)
        Text {
            id: leftLabel
            width: parent.width - rightLabel.implicitWidth - 12
            text: parent.leftText
            elide: Text.ElideRight
            font: Theme.bodyMedium
            color: Theme.onSurface
            Accessible.name: text
            Accessible.role: Accessible.StaticText
        }
        Text {
            id: rightLabel
            objectName: "value"
            anchors.right: parent.right
            text: parent.rightText
            font.family: parent.rightFont.family
            font.pixelSize: parent.rightFont.pixelSize
            font.weight: parent.rightBold ? Font.Bold : Font.Normal
            color: parent.rightColor
            Accessible.name: text
            Accessible.role: Accessible.StaticText
        }
    }

    component MethodCard: Rectangle {
        id: card
        property var method
        signal clicked()
        objectName: "method_" + method.id
        implicitHeight: 72
        radius: 12
        color: tap.containsMouse ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.06) : "transparent"
        border.width: 1
        border.color: Qt.rgba(Theme.outlineVariant.r, Theme.outlineVariant.g, Theme.outlineVariant.b, 0.2)
        Accessible.name: method.name
        Accessible.role: Accessible.Button
        Accessible.onPressAction: card.clicked()

        Rectangle {
            id: tile
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            width: 48
            height: 48
            radius: 12
            color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.1)
            Text {
                anchors.centerIn: parent
                font.family: Icons.family
                font.pixelSize: 24
                color: Theme.primary
                text: card.method.icon === "alipay" ? Icons.glyph(0xF053B)
                      : card.method.icon === "wechat" ? Icons.glyph(0xE4F5)
                      : card.method.icon === "stripe" ? Icons.glyph(0xE19F)
                      : Icons.glyph(0xE041)
            }
        }
        Column {
            anchors.left: tile.right
            anchors.leftMargin: 16
            anchors.right: chevron.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            Text {
                width: parent.width
                text: card.method.name
                elide: Text.ElideRight
                font.family: Theme.bodyLarge.family
                font.pixelSize: Theme.bodyLarge.pixelSize
                font.weight: Font.Medium
                color: Theme.onSurface
            }
            Text {
                objectName: "feeText"
                visible: card.method.fee !== ""
                text: card.method.fee
                font: Theme.bodySmall
                color: Theme.error
                Accessible.name: text
                Accessible.role: Accessible.StaticText
            }
        }
        Text {
            id: chevron
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            font.family: Icons.family
            font.pixelSize: 24
            color: Theme.onSurfaceVariant
            text: Icons.glyph(0xE15F)
        }
        MouseArea {
            id: tap
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            enabled: !sheetState.paying
            onClicked: card.clicked()
        }
    }
}
